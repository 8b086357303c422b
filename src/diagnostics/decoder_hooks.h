#pragma once
// Links from decoder supervision and output capture to the parts of the agent that watch decoders
// from outside: the port guard, the autogain's launch registry, the tuner watch, the USB drop
// reports, the liveness watchdog and the UAT pipeline. Each link is a replaceable function; an empty
// one does nothing (or answers "nothing known"), which is how the agent runs until its owner
// installs it. Install the set once at start, before any decoder runs; a decoder supervisor and a
// decoder output read the set that was installed when they were created.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receivers/dongles.h"
#include "util/context.h"
#include "util/time.h"

namespace orvane {

class DecoderOutput;

struct DecoderHooks {
  // Port guard. preStart: before the first start of an ADS-B decoder; true asks the caller to wait.
  std::function<bool(const std::string& key, const std::string& role, const std::vector<int>& ports)> preStart;
  std::function<void(const std::string& key, const std::string& role, int pid, const std::vector<int>& ports)>
      decoderStarted;
  std::function<void(const std::string& key, int pid)> decoderExited;

  // Autogain. effectiveGain: the "--gain" value for dump1090; empty hook: the configured value when it is a number or "-10", else none.
  std::function<std::string(const std::string& gain1090, const Dongle& receiver)> effectiveGain;
  // After a dump1090 start (args set, started true) and after its exit (args empty, started false).
  std::function<void(const std::string& key, int pid, std::optional<std::vector<std::string>> args, bool started)>
      noteDump1090Launch;

  // Tuner watch: started after each decoder start; returns the function that stops it (may be
  // called more than once).
  std::function<std::function<void()>(std::shared_ptr<DecoderOutput> out, const std::string& source,
                                      const std::string& rid, MonoTime runStart)>
      watchTunerRun;
  // Tune-failure lines, seen by the output for every kept line while its lock is held. Must not
  // take the output's lock again.
  std::function<void(DecoderOutput& out, std::string_view line)> noteTunerLine;

  // Liveness. lastRoleMessage: when a message of `role` from receiver `rid` was last seen; empty
  // when never (or unknown).
  std::function<std::optional<MonoTime>(const std::string& role, const std::string& rid)> lastRoleMessage;
  std::function<void(const std::string& key, MonoTime t)> livenessRunStarted;
  std::function<void(const std::string& key, MonoTime t, bool alive)> noteDecoderReport;

  // USB drop reports (dump1090's statistics block).
  std::function<void(const std::string& key)> usbRunStarted;
  std::function<void(const std::string& key, std::int64_t processed, std::int64_t dropped, MonoTime t)>
      recordUSBWindow;
  // The registry of running decoder outputs (for log excerpts).
  std::function<void(const std::shared_ptr<DecoderOutput>& out)> registerDecoderOutput;
  std::function<void(const std::shared_ptr<DecoderOutput>& out)> unregisterDecoderOutput;

  // The UAT pipeline takes over a "uat" receiver after the common set-up; returns when ctx ends.
  std::function<void(const Context& ctx, const std::shared_ptr<DecoderOutput>& out, const std::string& source,
                     const Dongle& receiver)>
      superviseUAT;
};

// The installed set (never null; all links empty until something is installed).
std::shared_ptr<const DecoderHooks> decoderHooks();
// Replaces the set; returns the previous one (tests put it back).
std::shared_ptr<const DecoderHooks> installDecoderHooks(std::shared_ptr<const DecoderHooks> hooks);

}  // namespace orvane
