#pragma once
// Running the real agent (or any program) so that it trusts a test certificate authority exactly as
// a station trusts the network's: through the system CA bundle. The program runs under
// tests/emu/with-trust, in a private mount namespace where the system bundle includes the CA; the
// agent itself has no switch for this. Needs root; a test that uses it fails without root.
//
//   emu::ControlPlane cp;
//   emu::TrustedRun trust(cp.caPem());
//   auto run = trust.runAgent({"--register-only", "--server", cp.url(), "--config", cfgPath});
//
// Later worlds (a network namespace, an /etc/hosts of their own) wrap the same prefix.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emu/agent_process.h"
#include "emu/emu_dirs.h"

namespace orvane::emu {

class TrustedRun {
 public:
  // Keeps the CA's PEM text in a scratch folder for the runs of this object.
  explicit TrustedRun(const std::string& caPem);

  // The command words that go before a program: with-trust, the CA file and "--".
  std::vector<std::string> prefix() const;

  // Starts `program` with `args` under the prefix. The child's process ID is the program's own
  // (the wrapper replaces itself), so signals reach it.
  std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& args,
                                      std::vector<std::string> env = {}) const;
  std::unique_ptr<ChildProcess> startAgent(const std::vector<std::string>& args,
                                           std::vector<std::string> env = {}) const;

  // Runs the built agent to its end (killed after `limit`).
  AgentRun runAgent(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20),
                    std::vector<std::string> env = {}) const;

  // The wrapper script.
  static std::filesystem::path script();
  // Whether this process may create mount namespaces (it runs as root).
  static bool available();

 private:
  TempDir dir_{"orvane-trust"};
  std::filesystem::path caFile_;
};

}  // namespace orvane::emu
