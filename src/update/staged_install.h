#pragma once
// The root side of a self-update: the program of the package's install unit
// (orvane-feed-agent-update.service). The agent stages a package it has checked in its own update
// folder and leaves an install request beside it; this program, started by the unit with a command
// line the agent cannot change, takes the package and its signature out of the agent's reach into
// a folder of root's, checks the copy's SHA-256 and Ed25519 signature against the pinned key and
// its package fields, and only then runs dpkg on the copy. Whatever it refuses is logged plainly
// ("update refused: why") and installs nothing.
//
// Its log (the install unit's folder, readable by the agent) marks each request's part with
// installLogMark(id); dpkg's output follows, then "dpkg exit status: N".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/installer.h"
#include "util/context.h"
#include "util/error.h"

namespace orvane {

// Largest request file read.
inline constexpr size_t kMaxInstallRequestBytes = 4096;

struct stagedInstallPaths {
  std::filesystem::path staged;  // the agent's update folder
  std::filesystem::path work;    // root's folder: the log and the copies
  std::filesystem::path publicKey = kUpdatePublicKeyPath;
};

// A staged package taken over and checked: the copy in root's folder and what the request said.
struct takenUpdate {
  std::filesystem::path package;  // the copy, mode 0600 in a folder only root may enter
  installRequest request;
};

// Reads the request in the staged folder; refusals name the cause ("no install request", "package
// name ... is not a plain .deb file name", ...). The request's package is a file of that folder.
Result<installRequest> readInstallRequest(const std::filesystem::path& staged);

// Copies the requested package and its signature into `work`/staged (created for root alone),
// then checks the copy: its SHA-256 must be the request's and its signature the pinned key's.
// Nothing in the staged folder is followed through a link, and only regular files are read. An
// error is a refusal; no copy is left behind then.
Result<takenUpdate> takeStagedUpdate(const stagedInstallPaths& paths, const installRequest& req);

// The copy's package fields: it must be this product's package, of the requested version, and
// newer than `installed` (empty: nothing installed).
Error checkPackageFields(const Context& ctx, const std::filesystem::path& deb, const std::string& version,
                         const std::string& installed);

// The program: --staged DIR --work DIR [--public-key PEM]. Exit 0 installed, 1 refused, 2 usage,
// 3 dpkg failed.
int stagedInstallMain(const std::vector<std::string>& args);

}  // namespace orvane
