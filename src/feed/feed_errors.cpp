/*
 * Keeps the last feed error text with its time, and the last VDL2 error text, in process-wide
 * values behind one mutex. Both the values and the mutex are allocated on first use and never
 * freed.
 */
#include "feed/feed_errors.h"

namespace orvane {
namespace {
std::mutex& mu() {
  static auto* m = new std::mutex;  // never destroyed: forwarders may log until _exit
  return *m;
}
LastFeedErrors& values() {
  static auto* v = new LastFeedErrors;
  return *v;
}
}  // namespace

void noteFeedError(std::string_view label, const Error& err, Clock& clock) {
  if (!err) return;
  const SysTime now = clock.now();
  std::lock_guard lk(mu());
  // A VDL2 error keeps no time, and it leaves the feed error untouched.
  if (label == "vdl2") {
    values().vdl2Error = err.message();
    return;
  }
  values().feedError = err.message();
  values().feedErrorAt = now;
}

LastFeedErrors lastFeedErrors() {
  std::lock_guard lk(mu());
  return values();
}

std::mutex& lastFeedErrorsMutex() { return mu(); }
LastFeedErrors lastFeedErrorsLocked() { return values(); }

}  // namespace orvane
