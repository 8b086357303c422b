/*
 * Reads the companion app's consent file as JSON and validates its string fields:
 * readConsentChoice and readConsentDoc both decode through readConsentJson, which rejects
 * oversized, unreadable or non-object files. watchConsent runs a thread that polls
 * readConsentChoice and fires its action once when the feeding state flips.
 */
#include "station/consent.h"

#include <system_error>

#include "util/json.h"
#include "util/log.h"
#include "util/state_file.h"

namespace orvane {
namespace {

// The app writes a few hundred bytes; anything far larger is not its file.
constexpr size_t kConsentMaxBytes = 64 * 1024;

// The decoded file; nothing when it cannot be read or is not a JSON object.
std::optional<Json> readConsentJson(const std::filesystem::path& path) {
  auto text = readStateFile(path, kConsentMaxBytes);
  if (!text) return std::nullopt;
  auto doc = parseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

ConsentChoice readConsentChoice(const std::filesystem::path& path) {
  // Without a configured path the agent feeds.
  if (path.empty()) return {"feed", true};
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // Other status errors fall through to the read, which then fails with ("", false).
  if (st.type() == std::filesystem::file_type::not_found) return {"", true};
  auto doc = readConsentJson(path);
  if (!doc) return {"", false};
  const Json* choice = jsonField(*doc, "choice");
  // A missing or null choice reads as "", a number or object makes the file unusable.
  if (choice != nullptr && !choice->is_null() && !choice->is_string()) return {"", false};
  return {getString(*doc, "choice").value_or(""), true};
}

consentDoc readConsentDoc(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto doc = readConsentJson(path);
  if (!doc) return {};
  for (const char* key : {"choice", "termsVersion", "termsAcceptedAtUtc", "referral"}) {
    const Json* v = jsonField(*doc, key);
    if (v != nullptr && !v->is_null() && !v->is_string()) return {};  // a wrong type fails the decode
  }
  return consentDoc{getString(*doc, "choice").value_or(""), getString(*doc, "termsVersion").value_or(""),
                    getString(*doc, "termsAcceptedAtUtc").value_or(""), getString(*doc, "referral").value_or("")};
}

Thread watchConsent(const Context& ctx, const std::filesystem::path& path, bool feedingNow,
                    std::function<void()> action) {
  if (path.empty()) return {};
  return Thread("consent-watch", ctx, [path, feedingNow, action = std::move(action)](const Context& c) {
    // The first read happens after one poll period; sleepCtx returning false ends the thread with
    // ctx.
    while (sleepCtx(c, kConsentPoll)) {
      const ConsentChoice got = readConsentChoice(path);
      // An unreadable or half-written file is skipped, so it never triggers a restart.
      if (!got.ok) continue;
      const bool feeding = consentFeeds(got.choice);
      if (feeding == feedingNow) continue;
      logf("feeding consent changed (feeding={} -> {}); restarting agent", feedingNow, feeding);
      if (action) action();
      // Returns after acting, so the action runs at most once.
      return;
    }
  });
}

}  // namespace orvane
