#pragma once
// The owner's choice in the companion app: feed the network, or only preview locally. The app
// writes it to "feeding-consent.json"; the agent reads it at start to pick its mode and watches it
// afterwards, restarting when the choice moves the other way.

#include <filesystem>
#include <functional>
#include <string>

#include "util/context.h"
#include "util/thread.h"
#include "util/time.h"

namespace orvane {

inline constexpr Duration kConsentPoll = 5s;

// The consent file's fields ("choice", "termsVersion", "termsAcceptedAtUtc", "referral").
struct consentDoc {
  std::string Choice;
  std::string TermsVersion;
  std::string TermsAcceptedAt;
  std::string Referral;
};

// The choice and whether the file could be used: an empty path gives ("feed", true), a missing
// file ("", true), an unreadable or undecodable one ("", false).
struct ConsentChoice {
  std::string choice;
  bool ok = false;
};
ConsentChoice readConsentChoice(const std::filesystem::path& path);

// The four texts; all empty on any read or decode problem.
consentDoc readConsentDoc(const std::filesystem::path& path);

// Feeding is on unless the choice is exactly "preview".
inline bool consentFeeds(const std::string& choice) { return choice != "preview"; }

// Watches the consent file every 5 s (on ctx's clock) until ctx ends. When a readable choice puts
// feeding in a state other than `feedingNow`, logs the change, runs `action` (a restart) once and
// ends. Nothing is started for an empty path (the returned thread is empty).
Thread watchConsent(const Context& ctx, const std::filesystem::path& path, bool feedingNow,
                    std::function<void()> action);

}  // namespace orvane
