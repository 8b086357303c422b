/*
 * Starts the listener helper as a child process under the chosen name, with the transport and
 * addresses as arguments, and blocks until it reports being ready; destroying the holder destroys
 * the child object.
 */
#include "emu/port_holder.h"

#include <stdexcept>

namespace orvane::emu {

PortHolder::PortHolder(const std::string& name, const std::vector<std::string>& addrs, bool udp) {
  // The helper's argument order: process name, then "udp" or "tcp", then each ADDR:PORT.
  std::vector<std::string> args{name, udp ? "udp" : "tcp"};
  args.insert(args.end(), addrs.begin(), addrs.end());
  child_ = std::make_unique<ChildProcess>(ORVANE_EMU_LISTEN_BIN, args);
  // Waiting for the "listening" line is what makes construction block until the helper is ready;
  // whatever it printed instead goes into the exception text.
  if (!child_->waitForOutput("listening\n")) {
    throw std::runtime_error("orvane-emu-listen did not listen: " + child_->output());
  }
}

PortHolder::~PortHolder() = default;

}  // namespace orvane::emu
