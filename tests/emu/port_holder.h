#pragma once
// Another program that holds local ports: orvane-emu-listen run under a process name of the test's
// choosing, so that whatever looks at the system's sockets sees that name as their owner.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/agent_process.h"

namespace orvane::emu {

class PortHolder {
 public:
  // Listens on every "ADDR:PORT" of `addrs` (TCP, or UDP with `udp`) as process `name` (at most 15
  // characters, as the system keeps them); returns once all are bound. Throws when it cannot.
  PortHolder(const std::string& name, const std::vector<std::string>& addrs, bool udp = false);
  ~PortHolder();  // ends the program
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  pid_t pid() const { return child_->pid(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace orvane::emu
