/*
 * Makes the updater's decisions from strings and switches alone. It builds the expected installer
 * file name and URL from a version and the build's architecture, and compares versions through
 * parseVersion. It turns the manifest into an optional offer and says whether server switches, the
 * version window and recent station history allow an update. parseUpdateManifest checks, in order:
 * JSON object, valid version, newer than installed, exact URL, then hash. An offer that is not
 * newer therefore comes back empty without its URL or hash being checked.
 */
#include "update/update_policy.h"

#include <regex>

#include "config/app_files.h"
#include "config/switches.h"
#include "config/version.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace orvane {

namespace {
// Minimum time since the agent started before quietFor allows an update.
constexpr Duration kQuietAfterStart = std::chrono::minutes(10);

// Only lower-case hex is accepted; parseUpdateManifest lowercases the hash before calling this.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Query escaping of a device ID; the IDs we accept are letters, digits, '-' and '_', which need none,
// but the escape keeps the URL sound should that rule ever widen.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unreserved characters pass unchanged; every other byte becomes '%' and two upper-case hex
  // digits, e.g. a space becomes %20.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

// Chosen at compile time from the target's predefined macro; a target not listed yields "unknown".
const char* debianArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armhf";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

std::string installerFileName(std::string_view version) {
  return fmt::format("orvane-feed-agent_{}_{}.deb", version, debianArchitecture());
}

std::string expectedInstallerURL(std::string_view version, std::string_view host) {
  return fmt::format("https://{}/download/{}", host, installerFileName(version));
}

// False when either side fails to parse, so no offer counts as newer than an installed version
// that cannot be parsed.
bool versionNewer(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  return va && vb && *va > *vb;
}

bool allowedInstallerURL(std::string_view url, std::string_view version, std::string_view host) {
  // The whole text must be the one expected URL: that rules out another scheme, user information,
  // a port, a query, a fragment and any other path in one comparison, with nothing left for a URL
  // parser to read differently from the server.
  if (!parseVersion(version) || host.empty()) return false;
  // The version is trimmed before the URL is built, so a version with surrounding spaces still
  // matches its plain URL.
  return url == expectedInstallerURL(trimSpace(version), host);
}

bool allowedSignatureURL(std::string_view url, std::string_view version, std::string_view host) {
  // Strips the final four characters ".sig" and requires the rest to be the allowed installer URL.
  return url.ends_with(".sig") && allowedInstallerURL(url.substr(0, url.size() - 4), version, host);
}

std::string manifestURL(std::string_view deviceID, std::string_view host) {
  std::string url = swString("update_manifest_url");
  // A nonempty switch replaces the default manifest URL.
  if (url.empty()) url = fmt::format("https://{}/update/feeder/linux.json", host);
  static const std::regex kID("^[A-Za-z0-9_-]{1,64}$");
  // The ID is added only when it is 1 to 64 letters, digits, '-' or '_'; the separator is '&' when
  // the URL already has a query.
  if (std::regex_match(deviceID.begin(), deviceID.end(), kID)) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "d=" + queryEscape(deviceID);
  }
  return url;
}

Result<std::optional<updateOffer>> parseUpdateManifest(std::string_view body, std::string_view installed,
                                                       std::string_view host) {
  auto doc = parseJson(body);
  if (!doc) return wrapf(doc.error(), "manifest: {}", doc.error().message());
  const Json& j = *doc;
  // A body that is not an object is reported as a bad, empty version.
  if (!j.is_object()) return errorf("manifest: bad version {}", quote(""));
  updateOffer offer;
  offer.Version = getString(j, "version").value_or("");
  offer.URL = getString(j, "url").value_or("");
  std::string sha = getString(j, "sha256").value_or("");
  if (!parseVersion(offer.Version)) return errorf("manifest: bad version {}", quote(offer.Version));
  // Parsed first, then trimmed, so the URL check and the stored offer use the bare version.
  offer.Version = std::string(trimSpace(offer.Version));
  // No newer version gives an empty optional, not an error.
  if (!versionNewer(offer.Version, installed)) return std::optional<updateOffer>{};
  if (!allowedInstallerURL(offer.URL, offer.Version, host)) {
    return errorf("manifest: url {} is not {}", quote(offer.URL), expectedInstallerURL(offer.Version, host));
  }
  // Trimmed and lowercased before the 64-digit check, so a manifest hash in upper case is
  // accepted.
  offer.SHA256 = toLowerASCII(trimSpace(sha));
  if (!isHexDigest(offer.SHA256)) return errorf("manifest: bad sha256");
  return std::optional<updateOffer>(std::move(offer));
}

bool autoUpdateEnabled(const std::filesystem::path& optionsPath) {
  return appfiles::optionOn(optionsPath, "autoUpdate");
}

Allowed autoUpdateRemote() {
  // Paused is tested first, so it wins even when enabled is on; when enabled is not on, the answer
  // is no.
  if (swBool("autoupdate_paused")) return {false, "paused by server (autoupdate_paused)"};
  if (swBool("autoupdate_enabled")) return {true, ""};
  return {false, "disabled by server (autoupdate_enabled=false)"};
}

Allowed updateVersionAllowed(std::string_view version) {
  std::string min = swString("autoupdate_min_version");
  // Both bounds are inclusive: with min 2.0.0, version 2.0.0 passes and 1.9.9 is refused.
  if (!min.empty() && versionNewer(min, version)) return {false, "below autoupdate_min_version " + min};
  std::string max = swString("autoupdate_max_version");
  if (!max.empty() && versionNewer(version, max)) return {false, "above autoupdate_max_version " + max};
  return {true, ""};
}

Allowed quietFor(SysTime now, Duration d, SysTime started, SysTime lastDisruption) {
  // No during the first 10 minutes after start; a zero lastDisruption means none is recorded and
  // skips the second test.
  if (now - started < kQuietAfterStart) return {false, "agent started recently"};
  if (!isZero(lastDisruption) && now - lastDisruption < d) return {false, "recovery in progress"};
  return {true, ""};
}

MismatchDecision hashMismatchDecision(const updateOffer& old, const std::optional<updateOffer>& refetched,
                                      const Error& refetchErr) {
  // A failed refetch, no offer, or an offer for another version gives the default: no retry and
  // not same.
  if (refetchErr || !refetched || refetched->Version != old.Version) return {};
  // Hashes are compared without regard to case.
  if (toLowerASCII(refetched->SHA256) == toLowerASCII(old.SHA256)) return {std::nullopt, true};
  return {refetched, false};
}

}  // namespace orvane
