#include "gain/signal_meter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "util/beast_frame.h"

namespace orvane {

namespace {

constexpr std::uint8_t kTypeModeAC = '1';
constexpr std::uint8_t kTypeModeSShort = '2';
constexpr std::uint8_t kTypeModeSLong = '3';
// Body bytes: 6 of timestamp, the signal byte (6), the first message byte (7), the address (8..10).
constexpr unsigned kSignalPos = 6;
constexpr unsigned kCountedBytes = 11;
constexpr std::uint8_t kStrongAbove = 180;
constexpr std::uint8_t kClipAbove = 244;

// DF11 (all-call reply) and DF17/DF18 (extended squitter) carry the sender's address in clear.
constexpr bool carriesAddress(std::uint8_t df) { return (df >> 3) == 11 || (df >= 0x88 && df <= 0x97); }

}  // namespace

double roundedPct(std::int64_t count, std::int64_t total) {
  if (total <= 0) return 0;
  if (count >= 0 && count <= std::numeric_limits<std::int64_t>::max() / 10000) {
    // Exact: half away from zero on the integer quotient.
    std::int64_t num = count * 10000;
    std::int64_t q = num / total;
    if ((num % total) * 2 >= total) ++q;
    return static_cast<double>(q) / 100;
  }
  long double x = static_cast<long double>(count) * 10000 / static_cast<long double>(total);
  return static_cast<double>(std::round(x)) / 100;
}

namespace {
template <class J>
void fillJson(J& j, const signalWindowResult& w) {
  j = J::object();
  j["msgs"] = w.Msgs;
  j["strong"] = w.Strong;
  j["strong_pct"] = w.StrongPct;
  j["clip"] = w.Clip;
  j["clip_pct"] = w.ClipPct;
  j["icao_n"] = w.IcaoN;
}
}  // namespace

OrderedJson toJson(const signalWindowResult& w) {
  OrderedJson j;
  fillJson(j, w);
  return j;
}
void to_json(OrderedJson& j, const signalWindowResult& w) { fillJson(j, w); }
void to_json(Json& j, const signalWindowResult& w) { fillJson(j, w); }

// Address -> count of clipped messages, for one window. Open addressing over a table that is kept
// (and only cleared) from window to window, so after the first busy window a new address costs no
// allocation either.
class signalMeter::AddressTable {
 public:
  AddressTable() { rehash(1024); }

  // Notes a message from addr: counts it when clipped, else only makes sure the address is known.
  void note(std::uint32_t addr, bool clipped) {
    size_t i = slot(addr);
    while (keys_[i] != addr) {
      if (keys_[i] == kEmpty) {
        if ((n_ + 1) * 2 > keys_.size()) {
          rehash(keys_.size() * 2);
          note(addr, clipped);
          return;
        }
        keys_[i] = addr;
        vals_[i] = 0;
        ++n_;
        break;
      }
      i = (i + 1) & mask_;
    }
    if (clipped) top_ = std::max(top_, ++vals_[i]);
  }

  size_t size() const { return n_; }
  std::int64_t top() const { return top_; }

  void clear() {
    if (n_ != 0) std::fill(keys_.begin(), keys_.end(), kEmpty);
    n_ = 0;
    top_ = 0;
  }

 private:
  // Addresses have 24 bits, so this is never one.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  size_t slot(std::uint32_t addr) const { return (addr * 0x9E3779B1u) >> shift_; }

  void rehash(size_t cap) {
    const auto oldKeys = std::exchange(keys_, std::vector<std::uint32_t>(cap, kEmpty));
    const auto oldVals = std::exchange(vals_, std::vector<std::int64_t>(cap, 0));
    mask_ = cap - 1;
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(cap));
    for (size_t k = 0; k < oldKeys.size(); ++k) {
      if (oldKeys[k] == kEmpty) continue;
      size_t i = slot(oldKeys[k]);
      while (keys_[i] != kEmpty) i = (i + 1) & mask_;
      keys_[i] = oldKeys[k];
      vals_[i] = oldVals[k];
    }
  }

  std::vector<std::uint32_t> keys_;
  std::vector<std::int64_t> vals_;
  size_t mask_ = 0;
  unsigned shift_ = 0;
  size_t n_ = 0;
  std::int64_t top_ = 0;
};

signalMeter::signalMeter(Clock& clock) : clock_(clock), icaoClip_(std::make_unique<AddressTable>()) {}
signalMeter::~signalMeter() = default;

void signalMeter::feed(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  std::lock_guard lk(mu_);
  roll(clock_.now(), clock_.monoNow());
  parse(data.data(), data.data() + data.size());
}

void signalMeter::markDisrupted() {
  std::lock_guard lk(mu_);
  disrupted_ = true;
  counting_ = false;
  esc_ = false;
}

std::vector<signalWindowResult> signalMeter::drainWindows() {
  std::lock_guard lk(mu_);
  roll(clock_.now(), clock_.monoNow());
  std::vector<signalWindowResult> out(std::make_move_iterator(closed_.begin()), std::make_move_iterator(closed_.end()));
  closed_.clear();
  return out;
}

std::optional<signalWindowResult> signalMeter::lastWindow() {
  std::lock_guard lk(mu_);
  const MonoTime mono = clock_.monoNow();
  roll(clock_.now(), mono);
  if (!lastEndedMono_ || mono - *lastEndedMono_ > kRecent || last_.Msgs == 0) return std::nullopt;
  return last_;
}

void signalMeter::roll(SysTime now, MonoTime mono) {
  if (!winStartMono_) {
    winStart_ = now;
    winStartMono_ = mono;
    return;
  }
  const Duration age = mono - *winStartMono_;
  if (age < kWindow) return;

  signalWindowResult r;
  if (age >= kStalled) {
    // Nobody fed or asked for a minute: the counts cover an unknown stretch and are worth nothing.
    r.Stalled = true;
  } else {
    for (unsigned v = 0; v < 256; ++v) {
      r.Msgs += hist_[v];
      if (v > kStrongAbove) r.Strong += hist_[v];
      if (v > kClipAbove) r.Clip += hist_[v];
    }
    r.Hist = hist_;
    r.IcaoN = static_cast<int>(icaoClip_->size());
    r.TopIcaoClip = icaoClip_->top();
    r.Disrupted = disrupted_;
    r.StrongPct = roundedPct(r.Strong, r.Msgs);
    r.ClipPct = roundedPct(r.Clip, r.Msgs);
  }
  r.StartedAt = winStart_;
  r.StartedMono = *winStartMono_;
  r.EndedAt = now;
  r.Length = age;
  last_ = r;
  lastEndedMono_ = mono;
  closed_.push_back(std::move(r));
  while (closed_.size() > kMaxClosed) closed_.pop_front();

  winStart_ = now;
  winStartMono_ = mono;
  hist_.fill(0);
  icaoClip_->clear();
  disrupted_ = false;
}

inline void signalMeter::dataByte(unsigned pos, std::uint8_t b) {
  switch (pos) {
    case kSignalPos:
      sig_ = b;
      ++hist_[b];
      break;
    case kSignalPos + 1:
      df_ = b;
      addr_ = 0;
      break;
    case kSignalPos + 2:
    case kSignalPos + 3:
      addr_ = (addr_ << 8) | b;
      break;
    case kSignalPos + 4:
      addr_ = (addr_ << 8) | b;
      if (carriesAddress(df_)) icaoClip_->note(addr_, sig_ > kClipAbove);
      break;
    default:
      break;  // timestamp
  }
}

// A message whose signal, first message byte and address lie unescaped at m.
inline void signalMeter::countMessage(const std::uint8_t* m) {
  sig_ = m[0];
  ++hist_[sig_];
  df_ = m[1];
  addr_ = (std::uint32_t{m[2]} << 16) | (std::uint32_t{m[3]} << 8) | m[4];
  if (carriesAddress(df_)) icaoClip_->note(addr_, sig_ > kClipAbove);
}

// Beast framing: 0x1A followed by a type byte starts a frame; 0x1A 0x1A is one data byte 0x1A; any
// other byte is data. A 0x1A and a type inside a frame abandon it and start the next one there.
// Whole frames without escapes are taken in one step; elsewhere, outside the counted bytes, the
// parser jumps from one 0x1A to the next with memchr.
void signalMeter::parse(const std::uint8_t* p, const std::uint8_t* end) {
  bool esc = esc_;
  bool counting = counting_;
  unsigned pos = pos_;
  while (p < end) {
    if (esc) {
      esc = false;
      std::uint8_t b = *p++;
      if (b != kEscape) {
        // The usual case: a whole frame without escapes, followed by the next frame's 0x1A.
        const size_t len = kBeastBodyLength[b];
        if (len != 0 && static_cast<size_t>(end - p) > len && p[len] == kEscape && noBeastEscapeIn(p, len)) {
          if (b != kTypeModeAC) countMessage(p + kSignalPos);
          p += len + 1;
          esc = true;
          counting = false;
          continue;
        }
        counting = b == kTypeModeSShort || b == kTypeModeSLong;
        pos = 0;
      } else if (counting) {
        dataByte(pos, b);
        counting = ++pos < kCountedBytes;
      }
      continue;
    }
    if (!counting) {
      const void* q = std::memchr(p, kEscape, static_cast<size_t>(end - p));
      if (q == nullptr) break;
      p = static_cast<const std::uint8_t*>(q) + 1;
      esc = true;
      continue;
    }
    // Counted bytes up to the next 0x1A, the end of the address or the end of the buffer.
    size_t n = std::min(static_cast<size_t>(kCountedBytes - pos), static_cast<size_t>(end - p));
    const auto* q = static_cast<const std::uint8_t*>(std::memchr(p, kEscape, n));
    size_t m = q != nullptr ? static_cast<size_t>(q - p) : n;
    if (pos == 0 && m == kCountedBytes) {
      countMessage(p + kSignalPos);
    } else {
      for (size_t i = pos < kSignalPos ? kSignalPos - pos : 0; i < m; ++i) dataByte(pos + static_cast<unsigned>(i), p[i]);
    }
    pos += static_cast<unsigned>(m);
    p += m;
    counting = pos < kCountedBytes;
    if (q != nullptr) {
      ++p;
      esc = true;
    }
  }
  esc_ = esc;
  counting_ = counting;
  pos_ = pos;
}

signalMeter* signalMeterRegistry::meterFor(const std::string& receiverId) {
  std::lock_guard lk(mu_);
  auto it = meters_.find(receiverId);
  if (it == meters_.end()) it = meters_.emplace(receiverId, std::make_unique<signalMeter>(clock_)).first;
  return it->second.get();
}

signalMeter* signalMeterRegistry::find(const std::string& receiverId) const {
  std::lock_guard lk(mu_);
  auto it = meters_.find(receiverId);
  return it == meters_.end() ? nullptr : it->second.get();
}

signalMeterRegistry& meterRegistry() {
  static auto* registry = new signalMeterRegistry();  // never destroyed: meters outlive everything
  return *registry;
}

signalMeter* signalMeterFor(const std::string& receiverId) { return meterRegistry().meterFor(receiverId); }

signalTelemetryResult signalTelemetryForIds(std::vector<std::string> adsbReceiverIds, signalMeterRegistry& registry) {
  std::sort(adsbReceiverIds.begin(), adsbReceiverIds.end());
  adsbReceiverIds.erase(std::unique(adsbReceiverIds.begin(), adsbReceiverIds.end()), adsbReceiverIds.end());
  signalTelemetryResult out;
  std::int64_t msgs = 0;
  std::int64_t strong = 0;
  for (const auto& id : adsbReceiverIds) {
    signalMeter* m = registry.find(id);  // the registry's lock is released before the meter's is taken
    if (m == nullptr) continue;
    auto w = m->lastWindow();
    if (!w) continue;
    msgs += w->Msgs;
    strong += w->Strong;
    out.byReceiver.emplace(id, std::move(*w));
  }
  if (msgs != 0) out.strongPct = roundedPct(strong, msgs);
  return out;
}

}  // namespace orvane
