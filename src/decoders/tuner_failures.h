#pragma once
// Receivers whose tuner cannot reach a band. Decoders say so in their output (an E4000 that cannot
// lock its PLL near 1090 MHz, a stick without a supported tuner); the tuner watch turns those lines
// into the issue "tuner_cannot_tune", remembers per receiver and role that the role failed (a small
// JSON file beside the configuration) and forgets it once the role decodes on that receiver. The
// role decision asks the store whether a receiver failed its role and moves it to another band
// when another receiver covers the first one.
//
// Lock order: a decoder output's lock before the store's, never the reverse.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receivers/dongles.h"
#include "util/clock.h"
#include "util/time.h"

namespace orvane {

class DecoderOutput;

// A reported PLL frequency within this of the run's frequency is about the run's band.
inline constexpr std::int64_t kTunerFreqTolerance = 2000000;
// A "PLL not locked" line without a named tuner is reported only after this long without messages.
inline constexpr Duration kTunerSuspectSilence = std::chrono::minutes(10);
inline constexpr Duration kTunerWatchTick = std::chrono::seconds(30);
// The store file is read and written only up to this size, and keeps at most this many receivers.
inline constexpr size_t kTunerStoreMaxBytes = 65536;
inline constexpr size_t kTunerStoreMaxKeys = 256;

// What a decoder line says about the tuner. kind: "pll", "freq" or "notuner"; hz: the frequency
// the line names (0 when none).
struct TunerLine {
  bool matched = false;
  bool definitive = false;
  std::string kind;
  std::int64_t hz = 0;
};
TunerLine classifyTunerLine(std::string_view line);

// The owner's message for a receiver that cannot tune `role` (hz 0: the role's frequency).
std::string tunerIssueMessage(const std::string& role, std::int64_t hz, const std::string& kind);

// The two texts a receiver's failures are stored under: its port ("port:<port or serial>|serial|
// product") and, for a serial that tells sticks apart, its identity ("id:serial|product", else empty).
struct TunerKeys {
  std::string port;
  std::string id;
};
TunerKeys tunerKeys(const Dongle& receiver);

// The remembered tune failures: receiver key text -> role -> when it was first recorded (RFC 3339).
class TunerFailStore {
 public:
  using Failures = std::map<std::string, std::map<std::string, std::string>>;

  explicit TunerFailStore(Clock& clock = systemClock()) : clock_(clock) {}

  // Keeps the failures in `path` (empty: in memory only); loads the file the first time a path is used.
  void use(const std::filesystem::path& path);
  void record(const Dongle& receiver, const std::string& role);
  void forget(const Dongle& receiver, const std::string& role);
  // Whether `receiver` failed `role`: on its port, or by its identity unless that is ambiguous.
  bool failed(const Dongle& receiver, bool ambiguous, const std::string& role) const;
  Failures failures() const;

 private:
  void saveLocked();

  Clock& clock_;
  mutable std::mutex mu_;
  std::filesystem::path path_;
  bool loaded_ = false;
  Failures failures_;
};

// The agent's store.
TunerFailStore& tunerFailStore();

// A decoder line, seen with the output's lock held: a definitive failure of the run's band raises
// the issue and is recorded; a plain "PLL not locked" makes the run a suspect.
void noteTunerLocked(DecoderOutput& out, std::string_view line, TunerFailStore& store);

// One tick of the tune watch of a run that started at `start`. `lastMessage`: when a message of the
// run's role last came from receiver `rid` (empty: never).
void tunerTick(DecoderOutput& out, const std::string& source, MonoTime start, MonoTime now,
               std::optional<MonoTime> lastMessage, TunerFailStore& store);

// Starts the tune watch of a run: a tick every 30 s on the output's clock until the returned
// function is called (once or more). `lastMessage` answers for (role, rid).
using LastRoleMessage = std::function<std::optional<MonoTime>(const std::string& role, const std::string& rid)>;
std::function<void()> watchTunerRun(std::shared_ptr<DecoderOutput> out, const std::string& source,
                                    const std::string& rid, MonoTime start, LastRoleMessage lastMessage,
                                    TunerFailStore& store);

// Another role for receivers[pos], which cannot tune `role`, when another receiver that has not
// failed it has `role` as its provisional role: first a band nobody covers, then any band whose
// decoder is available and which receivers[pos] has not failed ("uat", "vdl2", "adsb" in this
// order). Empty: keep the role. `ambiguous` is keyed by serial "|" product.
std::string tunerAlternative(const TunerFailStore& store, size_t pos, const std::vector<Dongle>& receivers,
                             const std::vector<std::string>& provisional, const std::string& role,
                             const std::map<std::string, bool>& available,
                             const std::map<std::string, bool>& ambiguous);

}  // namespace orvane
