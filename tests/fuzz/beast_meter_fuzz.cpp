// A decoder's Beast stream as the signal meter sees it on its way to the feed: in the pieces the
// reads happen to cut it into, across a reconnect, and across window ends.

#include <chrono>

#include "fuzz_support.h"
#include "gain/signal_meter.h"
#include "util/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  static ManualClock clock;
  signalMeter meter(clock);
  // The first byte chooses where the stream is cut; the rest is the stream.
  if (size == 0) return 0;
  const std::size_t cut = size > 1 ? 1 + data[0] % (size - 1) : 1;
  meter.feed(data + 1, cut - 1);
  meter.markDisrupted();
  meter.feed(data + cut, size - cut);
  clock.advance(signalMeter::kWindow);
  meter.feed(data + 1, size - 1);
  (void)meter.drainWindows();
  (void)meter.lastWindow();
  return 0;
}
