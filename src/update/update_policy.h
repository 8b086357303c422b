#pragma once
// What the updater decides without touching the network or the disk: which versions count as
// newer, which URLs an update may come from, what the manifest says, and whether the owner, the
// server and the station's recent history allow an update now.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace orvane {

// One update the manifest offers.
struct updateOffer {
  std::string Version;
  std::string URL;
  std::string SHA256;  // 64 lower-case hex digits
  bool operator==(const updateOffer&) const = default;
};

// The Debian architecture this agent was built for ("amd64", "arm64", "armhf", "i386").
const char* debianArchitecture();
// "orvane-feed-agent_<version>_<arch>.deb".
std::string installerFileName(std::string_view version);
// The one URL an update of that version may come from: "https://<host>/download/<file name>".
std::string expectedInstallerURL(std::string_view version, std::string_view host);

// Both versions valid and a newer than b.
bool versionNewer(std::string_view a, std::string_view b);

// True only for the valid version's own URL on the control-plane host (https, no port, user, query
// or fragment; nothing else differs).
bool allowedInstallerURL(std::string_view url, std::string_view version, std::string_view host);
// The detached signature lives beside the package: the allowed URL plus ".sig".
bool allowedSignatureURL(std::string_view url, std::string_view version, std::string_view host);

// The switch "update_manifest_url" when set, else https://<host>/update/feeder/linux.json; a
// well-formed device ID is added as the query "d=<id>".
std::string manifestURL(std::string_view deviceID, std::string_view host);

// The manifest's offer, nothing when it offers no newer version, or why it is unusable.
Result<std::optional<updateOffer>> parseUpdateManifest(std::string_view body, std::string_view installed,
                                                       std::string_view host);

// The owner's choice in the companion app's options file: on unless the file says "autoUpdate": false.
bool autoUpdateEnabled(const std::filesystem::path& optionsPath);

// An answer with the reason when it is no.
struct Allowed {
  bool ok = true;
  std::string reason;
};
// The server's switches: paused wins over enabled.
Allowed autoUpdateRemote();
// The server's version window.
Allowed updateVersionAllowed(std::string_view version);
// Whether the station has been calm for long enough: the agent started at least 10 min ago and the
// last disruption is at least d ago.
Allowed quietFor(SysTime now, Duration d, SysTime started, SysTime lastDisruption);

// After a hash mismatch the manifest is fetched again: a new hash for the same version is worth one
// more download; the same hash means the package itself is bad.
struct MismatchDecision {
  std::optional<updateOffer> retry;  // the refetched offer when its hash differs
  bool same = false;                 // the manifest still names the hash that did not match
};
MismatchDecision hashMismatchDecision(const updateOffer& old, const std::optional<updateOffer>& refetched,
                                      const Error& refetchErr);

}  // namespace orvane
