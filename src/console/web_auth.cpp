/*
 * Backs the console's guards with libsodium: the owner's password is hashed with Argon2id into a
 * JSON file in the console folder and later checked against it, random secrets are made and
 * compared, and SessionStore keeps sessions and recent wrong passwords under one mutex. A settings
 * field that is missing, empty or out of range keeps its default. Sessions live in memory only:
 * create gives an anonymous session, login swaps it for a logged-in one under a new ID, and find
 * or create drop any session idle past the limit.
 */
#include "console/web_auth.h"

#include <arpa/inet.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "console/station_files.h"
#include "util/json.h"
#include "util/state_file.h"

namespace orvane::console {

namespace fs = std::filesystem;

namespace {

// The function-local static runs sodium_init a single time, even with several threads, and every
// later call returns that first result.
bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

ConsoleSettings readConsoleSettings(const fs::path& consoleDir) {
  ConsoleSettings s;
  const Json j = readJsonFile(consoleDir / "console.json", 65536);
  if (auto v = getString(j, "listen"); v && !v->empty()) s.listen = *v;
  // Port 0 or any value outside 1..65535 keeps the default, so the settings file cannot ask for
  // any free port.
  if (auto p = getInt<int>(j, "port"); p && *p > 0 && *p < 65536) s.port = *p;
  if (auto names = getStringList(j, "hostNames")) s.hostNames = *names;
  return s;
}

fs::path passwordFile(const fs::path& consoleDir) {
  return consoleDir / "console-password.json";
}

Error setPassword(const fs::path& consoleDir, std::string_view password) {
  // Both limits count bytes of the string, not characters, so a password of multibyte UTF-8
  // letters passes with fewer than 8 letters.
  if (password.size() < 8) return errorf("the password needs at least 8 characters");
  if (password.size() > 1024) return errorf("the password is too long");
  if (!sodiumReady()) return errorf("libsodium could not start");
  // crypto_pwhash_str writes a NUL-terminated string that holds the algorithm, its parameters, the
  // salt and the hash, and STRBYTES is sized for it.
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return errorf("not enough memory to hash the password");
  OrderedJson doc;
  doc["argon2id"] = std::string(hash);
  const fs::path path = passwordFile(consoleDir);
  if (Error err = writeJsonStateFile(path, doc, kPrivateFileMode); err) return err;
  // Written by root for the console's own user: the file goes to the owner of its folder.
  struct stat dir {};
  // The file is handed over only when running as root and the folder belongs to another user. If
  // stat fails, the file stays with root and no error is returned.
  if (geteuid() == 0 && ::stat(consoleDir.c_str(), &dir) == 0 && dir.st_uid != 0) {
    if (::chown(path.c_str(), dir.st_uid, dir.st_gid) != 0)
      return errorf("cannot give {} to the console's user", path.string());
  }
  return {};
}

std::optional<std::string> storedPasswordHash(const fs::path& consoleDir) {
  const Json j = readJsonFile(passwordFile(consoleDir), 4096);
  auto h = getString(j, "argon2id");
  // A missing file, a missing field or a hash of another kind all count as no password set.
  if (!h || !h->starts_with("$argon2id$")) return std::nullopt;
  return h;
}

bool verifyPassword(const std::string& hash, std::string_view password) {
  // The same 1024-byte cap as setPassword, so an overlong input is refused before the costly hash
  // runs.
  if (!sodiumReady() || password.size() > 1024) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool loopbackAddress(std::string_view addrIn) {
  std::string addr(addrIn);
  if (addr == "localhost") return true;
  in_addr v4{};
  // Any 127.x.y.z counts, because the top byte of the host-order address is 127. Names other than
  // "localhost" are never loopback.
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string randomToken() {
  // Called only so libsodium is initialised before bytes are drawn.
  sodiumReady();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // 65 bytes hold two hex digits per byte plus the terminating NUL.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths return early, so timing shows at most the length. An empty secret never
  // matches, so an empty cookie or field cannot equal an empty token.
  if (a.size() != b.size() || a.empty()) return false;
  sodiumReady();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string SessionStore::create() {
  const auto now = std::chrono::steady_clock::now();
  std::string id = randomToken();
  std::lock_guard lk(mu_);
  // Each create first drops sessions idle past kIdleLimit.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.lastSeen > kIdleLimit ? sessions_.erase(it) : std::next(it);
  }
  // If 512 remain after the sweep, the least recently seen one is evicted, so create leaves at
  // most kMaxSessions.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.lastSeen < b.second.lastSeen;
    });
    sessions_.erase(oldest);
  }
  // A new session starts anonymous, with a CSRF token drawn separately from its ID.
  sessions_[id] = Session{randomToken(), false, now};
  return id;
}

// Returns a copy and refreshes lastSeen, so each use extends the idle limit. A session found idle
// too long is erased here, without waiting for the next create.
std::optional<Session> SessionStore::find(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (now - it->second.lastSeen > kIdleLimit) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastSeen = now;
  return it->second;
}

// The old ID is erased whether or not it exists. The new session also gets a new CSRF token, so a
// token issued before login no longer matches.
std::string SessionStore::login(const std::string& oldID) {
  std::string id = randomToken();
  std::lock_guard lk(mu_);
  sessions_.erase(oldID);
  sessions_[id] = Session{randomToken(), true, std::chrono::steady_clock::now()};
  return id;
}

void SessionStore::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
}

bool SessionStore::loginAllowed(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  while (!failures_.empty() && now - failures_.front() >= kFailedLoginWindow) failures_.pop_front();
  return failures_.size() < static_cast<size_t>(kMaxFailedLogins);
}

void SessionStore::noteFailedLogin(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  // Only records the time; trimming and counting happen in loginAllowed.
  failures_.push_back(now);
}

}  // namespace orvane::console
