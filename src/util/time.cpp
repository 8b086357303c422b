#include "util/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "util/system.h"

namespace orvane {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Seconds of the never-set time since the Unix epoch; it is far outside SysTime's range.
constexpr int64_t kZeroSeconds =
    std::chrono::duration_cast<seconds>(sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()).count();

// Whole seconds since the epoch (floored) and the nanoseconds past them. Done on the count itself:
// chrono's floor would convert the floored value back to nanoseconds, which overflows near the
// minimum of SysTime.
struct SplitTime {
  int64_t secs;
  int64_t nanos;
};

SplitTime split(SysTime t) {
  const int64_t ns = t.time_since_epoch().count();
  SplitTime out{ns / 1'000'000'000, ns % 1'000'000'000};
  if (out.nanos < 0) {
    out.nanos += 1'000'000'000;
    out.secs -= 1;
  }
  return out;
}

// "YYYY-MM-DDTHH:MM:SS" of t in UTC; `frac` gets the nanoseconds past the whole second.
std::string utcDateTime(SysTime t, int64_t& frac) {
  const SplitTime st = split(t);
  frac = st.nanos;
  int64_t dayNumber = st.secs / 86400;
  int64_t s = st.secs % 86400;
  if (s < 0) {
    s += 86400;
    dayNumber -= 1;
  }
  const year_month_day ymd{sys_days{days{dayNumber}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), s / 3600,
                     s / 60 % 60, s % 60);
}

// Parses exactly `n` decimal digits at `pos`.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string formatRFC3339(SysTime t) {
  if (isZero(t)) return std::string(kZeroText);
  int64_t frac = 0;
  return utcDateTime(t, frac) + "Z";
}

std::string formatRFC3339Nano(SysTime t) {
  if (isZero(t)) return std::string(kZeroText);
  int64_t frac = 0;
  std::string out = utcDateTime(t, frac);
  if (frac > 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::optional<SysTime> parseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05[.fraction](Z|+07:00|-07:00)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digitsAt(text, 0, 4, year) || !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day) ||
      !digitsAt(text, 11, 2, hour) || !digitsAt(text, 14, 2, minute) || !digitsAt(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    int64_t scale = 100'000'000;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
      if (n >= 9) continue;  // finer than a nanosecond: dropped, as Go's parser does
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (n == 0) return std::nullopt;
  }

  int64_t offset = 0;  // seconds east of UTC
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
        !digitsAt(zone, 1, 2, oh) || !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  const int64_t secs = std::chrono::duration_cast<seconds>(sys_days{ymd}.time_since_epoch()).count() +
                       hour * 3600 + minute * 60 + second - offset;
  if (secs == kZeroSeconds && nanos == 0) return kZeroTime;

  // Inside SysTime's range; its minimum is taken by the never-set time.
  constexpr int64_t kNs = 1'000'000'000;
  const int64_t maxNs = SysTime::max().time_since_epoch().count();
  const int64_t minNs = SysTime::min().time_since_epoch().count();
  if (secs > maxNs / kNs || secs < minNs / kNs - 1) return std::nullopt;
  // Near the minimum the whole seconds alone are out of range; borrow one second for the fraction.
  const int64_t wholeSecs = nanos > 0 && secs < 0 ? secs + 1 : secs;
  const int64_t fracNs = wholeSecs != secs ? nanos - kNs : nanos;
  int64_t total = 0;
  if (__builtin_mul_overflow(wholeSecs, kNs, &total) || __builtin_add_overflow(total, fracNs, &total)) {
    return std::nullopt;
  }
  if (total == minNs) return std::nullopt;
  return SysTime(Duration(total));
}

std::string formatRFC3339NanoLocal(SysTime t) {
  if (isZero(t)) return std::string(kZeroText);
  const SplitTime st = split(t);
  const std::time_t tt = static_cast<std::time_t>(st.secs);
  std::tm tm{};
  long off = 0;
  if (!sys::localTime(tt, tm, off)) return formatRFC3339Nano(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (st.nanos > 0) {
    std::string digits = fmt::format("{:09}", st.nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (off == 0) return out + 'Z';
  const long mag = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
}

std::string formatLogTimestamp(SysTime t) {
  const std::time_t tt = static_cast<std::time_t>(split(t).secs);
  std::tm tm{};
  long off = 0;
  if (!sys::localTime(tt, tm, off)) return "0000/00/00 00:00:00";
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace orvane
