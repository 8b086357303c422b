#pragma once
// The signal meter: watches the Beast stream that the forwarder relays from a 1090 MHz decoder and,
// without touching a byte of it, counts Mode S messages by signal level in windows of about 30 s.
// Autogain decides the gain from the closed windows; the heartbeat reports the last one.
//
// Every relayed buffer goes through feed(), so it is one pass over the bytes that allocates nothing
// (except when an address table has to grow) and keeps its parser state across buffers: a frame or
// an escape may be cut anywhere.
//
// Locking: each meter has its own mutex, taken for the whole of every call. The registry's mutex is
// held only for a lookup or an insertion, never while a meter's mutex is held.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/json.h"
#include "util/time.h"

namespace orvane {

// One closed window. Only the first six fields go into JSON.
struct signalWindowResult {
  std::int64_t Msgs = 0;       // Mode S messages (Beast types '2' and '3')
  std::int64_t Strong = 0;     // messages with signal byte > 180
  double StrongPct = 0;        // Strong * 100 / Msgs, 2 decimals; 0 without messages
  std::int64_t Clip = 0;       // messages with signal byte 245..255
  double ClipPct = 0;          // Clip * 100 / Msgs, 2 decimals; 0 without messages
  int IcaoN = 0;               // distinct addresses of DF11/DF17/DF18 messages
  std::int64_t TopIcaoClip = 0;  // largest per-address count of messages with signal byte > 244
  std::array<std::int64_t, 256> Hist{};  // messages per signal byte value
  bool Disrupted = false;      // the stream restarted during the window
  bool Stalled = false;        // closed 60 s or more after it opened; all counts are zero
  SysTime StartedAt = kZeroTime;  // wall-clock labels of the window
  SysTime EndedAt = kZeroTime;
  Duration Length{};  // how long it was open, on the monotonic clock (a clock step changes no rate)
  MonoTime StartedMono{};  // its opening on the monotonic clock

  friend bool operator==(const signalWindowResult&, const signalWindowResult&) = default;
};

// {"msgs", "strong", "strong_pct", "clip", "clip_pct", "icao_n"} in that order.
OrderedJson toJson(const signalWindowResult& w);
void to_json(OrderedJson& j, const signalWindowResult& w);  // NOLINT: nlohmann's hook
void to_json(Json& j, const signalWindowResult& w);         // NOLINT: nlohmann's hook

// count * 100 / total rounded half away from zero to 2 decimals; 0 when total is 0.
double roundedPct(std::int64_t count, std::int64_t total);

class signalMeter {
 public:
  // Beast frames: 0x1A, a type byte, then the body with every 0x1A doubled.
  static constexpr std::uint8_t kEscape = 0x1A;
  static constexpr Duration kWindow = 30s;       // a window closes once it is this old...
  static constexpr Duration kStalled = 60s;      // ...and is discarded as stalled when this old
  static constexpr Duration kRecent = 90s;       // lastWindow() reports a window this recent
  static constexpr size_t kMaxClosed = 240;      // undrained windows kept (oldest dropped first)

  explicit signalMeter(Clock& clock = systemClock());
  ~signalMeter();
  signalMeter(const signalMeter&) = delete;
  signalMeter& operator=(const signalMeter&) = delete;

  // Closes the open window if it is due, then parses the bytes. An empty buffer does nothing.
  void feed(std::span<const std::uint8_t> data);
  void feed(const void* data, size_t n) { feed({static_cast<const std::uint8_t*>(data), n}); }

  // The stream was (re)connected: flags the open window and makes the parser wait for the next
  // escape byte, so a frame cut by the reconnect is not glued to the new stream.
  void markDisrupted();

  // Closes the open window if due; returns the closed windows not yet drained, oldest first.
  std::vector<signalWindowResult> drainWindows();

  // Closes the open window if due; the last closed window when it ended at most 90 s ago and has
  // messages.
  std::optional<signalWindowResult> lastWindow();

 private:
  class AddressTable;

  void roll(SysTime now, MonoTime mono);
  void parse(const std::uint8_t* p, const std::uint8_t* end);
  void dataByte(unsigned pos, std::uint8_t b);
  void countMessage(const std::uint8_t* m);

  std::mutex mu_;
  Clock& clock_;
  // Parser. Only body bytes 6..10 of type '2' and '3' frames (signal, first message byte, address)
  // are counted, so the parser needs no frame lengths: `counting_` is set from the type byte until
  // body byte 10 has been read, and outside it (the rest of a frame, type '1' and unknown frames,
  // bytes between frames) only the escapes matter.
  bool counting_ = false;
  bool esc_ = false;
  unsigned pos_ = 0;  // index of the next body byte while counting
  std::uint8_t sig_ = 0;
  std::uint8_t df_ = 0;
  std::uint32_t addr_ = 0;
  // Open window. The message and strong counts are sums over the histogram, taken when it closes.
  // Windows age on the monotonic clock; the wall clock only labels them.
  SysTime winStart_ = kZeroTime;
  std::optional<MonoTime> winStartMono_;
  std::optional<MonoTime> lastEndedMono_;
  std::array<std::int64_t, 256> hist_{};
  std::unique_ptr<AddressTable> icaoClip_;
  bool disrupted_ = false;
  // Closed windows.
  signalWindowResult last_;
  std::deque<signalWindowResult> closed_;
};

// Receiver ID -> meter. Meters live as long as the registry (the process-wide one: forever), so a
// meter outlives the restarts of its receiver's decoder.
class signalMeterRegistry {
 public:
  explicit signalMeterRegistry(Clock& clock = systemClock()) : clock_(clock) {}
  signalMeterRegistry(const signalMeterRegistry&) = delete;
  signalMeterRegistry& operator=(const signalMeterRegistry&) = delete;

  // The meter for the ID, created empty on first use. Never null.
  signalMeter* meterFor(const std::string& receiverId);
  // The meter for the ID, or null when there is none.
  signalMeter* find(const std::string& receiverId) const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<signalMeter>, std::less<>> meters_;
};

// The process-wide registry (never destroyed) and its meter for an ID.
signalMeterRegistry& meterRegistry();
signalMeter* signalMeterFor(const std::string& receiverId);

// A reader that shows every byte it reads to a meter before handing it on. R reads like a Stream
// (read(ctx, buf, deadline) -> IOResult); the result is passed on unchanged. A null meter just
// passes the reads through.
template <class R = Stream>
class meterReader {
 public:
  meterReader(R& r, signalMeter* m) : r_(r), m_(m) {}

  IOResult read(const Context& ctx, std::span<std::byte> buf, std::optional<MonoTime> deadline = std::nullopt) {
    IOResult res = r_.read(ctx, buf, deadline);
    if (m_ != nullptr && res.bytes > 0) m_->feed(buf.data(), res.bytes);
    return res;
  }

 private:
  R& r_;
  signalMeter* m_;
};

struct signalTelemetryResult {
  std::optional<double> strongPct;                          // absent when no window counts
  std::map<std::string, signalWindowResult> byReceiver;     // receiver ID -> lastWindow()
};

// The telemetry over the meters of the given "adsb" receiver IDs (order and duplicates do not
// matter; receivers without a meter or without a recent window are left out).
signalTelemetryResult signalTelemetryForIds(std::vector<std::string> adsbReceiverIds,
                                            signalMeterRegistry& registry = meterRegistry());

// The same over a receiver inventory: its entries with role "adsb" and a receiver ID.
template <class E>
concept signalInventoryEntry = requires(const E& e) {
  { e.Role } -> std::convertible_to<std::string_view>;
  { e.ReceiverID } -> std::convertible_to<std::string>;
};
template <std::ranges::input_range Inventory>
  requires signalInventoryEntry<std::ranges::range_value_t<Inventory>>
signalTelemetryResult signalTelemetry(const Inventory& inventory,
                                      signalMeterRegistry& registry = meterRegistry()) {
  std::vector<std::string> ids;
  for (const auto& e : inventory) {
    if (std::string_view(e.Role) == "adsb" && !std::string(e.ReceiverID).empty()) ids.emplace_back(e.ReceiverID);
  }
  return signalTelemetryForIds(std::move(ids), registry);
}

}  // namespace orvane
