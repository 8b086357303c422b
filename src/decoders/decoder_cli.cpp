/*
 * Three one-shot maintenance commands that log lists of RTL-SDR dongles and return 0: a USB reset
 * followed by a fresh enumeration, a serial dedupe shown before and after, and a probe of each
 * dongle's role. The decoder folder is read from the configuration under its shared lock. The
 * dedupe and probe commands build a standalone DecoderManager with fresh Stats only to borrow its
 * methods.
 */
#include "decoders/decoder_cli.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "decoders/manager.h"
#include "feed/stats.h"
#include "receivers/dongles.h"
#include "receivers/usb_reset.h"
#include "util/context.h"
#include "util/format.h"
#include "util/log.h"

namespace orvane {
namespace {

std::string decoderDir(const DeviceConfig& cfg) {
  std::shared_lock lock(cfg.mu());
  return cfg.DecoderDir;
}

}  // namespace

int resetUsbCommand(DeviceConfig& cfg) {
  logLine("cycling RTL-SDR USB devices...");
  // Each device's outcome is logged by the reset; the list afterwards shows what came back.
  (void)resetRtlDevices(decoderDir(cfg));
  for (const Dongle& d : enumerateDongles(decoderDir(cfg)))
    logf("after reset: #{} serial={} {}", d.Index, quote(d.Serial), quote(d.Product));
  return 0;
}

int dedupeCommand(DeviceConfig& cfg) {
  const std::string dir = decoderDir(cfg);
  for (const Dongle& d : enumerateDongles(dir))
    logf("before: #{} serial={} {}", d.Index, quote(d.Serial), quote(d.Product));
  DecoderManager manager(cfg, std::make_shared<Stats>());
  // Dongles are enumerated again here rather than reusing the list shown before.
  for (const Dongle& d : manager.dedupeSerials(enumerateDongles(dir)))
    logf("after:  #{} serial={} {}", d.Index, quote(d.Serial), quote(d.Product));
  return 0;
}

int probeOnlyCommand(DeviceConfig& cfg) {
  const std::string dir = decoderDir(cfg);
  const std::vector<Dongle> dongles = enumerateDongles(dir);
  logf("probe-only: enumerated {} dongle(s); decoders in {}", dongles.size(), dir);
  // Neither enabled nor offline: the manager only lends its probe here.
  DecoderManager manager(cfg, std::make_shared<Stats>());
  for (const Dongle& d : dongles) {
    logf("dongle #{} serial={} product={}", d.Index, quote(d.Serial), quote(d.Product));
    // Probes run one dongle at a time on the root context, so the agent's stop cuts them short.
    const std::string role = manager.runProbe(rootContext(), d);
    logf("  => role={}", role);
  }
  return 0;
}

}  // namespace orvane
