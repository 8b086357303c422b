#pragma once
// What guards the web console: the owner's password (an Argon2id hash in the console's folder),
// sessions with their CSRF tokens, and the limit on wrong passwords.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace orvane::console {

// The console's own settings ("console.json" in its folder): where it listens and the host names
// under which the owner reaches it (beside IP addresses and "localhost").
struct ConsoleSettings {
  std::string listen = "127.0.0.1";
  int port = 8754;
  std::vector<std::string> hostNames;
};
ConsoleSettings readConsoleSettings(const std::filesystem::path& consoleDir);

// "console-password.json": {"argon2id": hash}, readable by its owner only.
std::filesystem::path passwordFile(const std::filesystem::path& consoleDir);
// Hashes and stores the password (at least 8 characters).
Error setPassword(const std::filesystem::path& consoleDir, std::string_view password);
// The stored hash; none when no password was set.
std::optional<std::string> storedPasswordHash(const std::filesystem::path& consoleDir);
bool verifyPassword(const std::string& hash, std::string_view password);

// Whether an address (as a peer or a listen address) is this machine's loopback.
bool loopbackAddress(std::string_view addr);

// Random text for session IDs and tokens: 32 bytes in hex.
std::string randomToken();
// Compares secrets in constant time.
bool sameSecret(std::string_view a, std::string_view b);

struct Session {
  std::string csrf;
  bool loggedIn = false;
  std::chrono::steady_clock::time_point lastSeen;
};

// Sessions by ID, and the failed logins of the last minute. Safe to use from several threads.
class SessionStore {
 public:
  static constexpr size_t kMaxSessions = 512;
  static constexpr int kMaxFailedLogins = 5;
  static constexpr std::chrono::seconds kFailedLoginWindow{60};
  static constexpr std::chrono::hours kIdleLimit{12};

  // A new session's ID (the oldest session goes when there are too many).
  std::string create();
  std::optional<Session> find(const std::string& id);
  // Replaces a session by a logged-in one with a new ID (no ID from before the login stays valid).
  std::string login(const std::string& oldID);
  void remove(const std::string& id);

  // Whether another password may be tried now (fewer than five wrong ones in the last minute).
  bool loginAllowed(std::chrono::steady_clock::time_point now);
  void noteFailedLogin(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
  std::deque<std::chrono::steady_clock::time_point> failures_;
};

}  // namespace orvane::console
