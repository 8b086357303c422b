#include "diagnostics/dump1090_stats.h"

#include <charconv>

namespace orvane {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The counter names of the block, each followed by anything (the line goes on with more words).
constexpr std::string_view kCounters[] = {
    "sample blocks processed", "sample blocks dropped", "ModeA/C detected", "valid Mode-S preambles",
    "DF-?? fields corrected",  "demodulated with",      "with good crc",    "with bad crc",
    "errors corrected",        "phase enhance",         "total usable messages",
};

// "with <digits> bit error" (the plural needs no check: the match is a prefix).
bool isBitErrorCounter(std::string_view rest) {
  constexpr std::string_view kWith = "with ";
  if (!rest.starts_with(kWith)) return false;
  rest.remove_prefix(kWith.size());
  size_t n = 0;
  while (n < rest.size() && isDigit(rest[n])) ++n;
  return n > 0 && rest.substr(n).starts_with(" bit error");
}

}  // namespace

// Hand-written rather than a regular expression: this runs on every line a decoder prints.
Dump1090Stat parseDump1090Stat(std::string_view line) {
  constexpr std::string_view kHeader = "Statistics as at ";
  if (line.size() > 16 && line.starts_with(kHeader)) return {true, {}, 0};

  size_t n = 0;
  while (n < line.size() && isDigit(line[n])) ++n;
  if (n == 0 || n >= line.size() || line[n] != ' ') return {};
  std::string_view rest = line.substr(n + 1);

  bool known = isBitErrorCounter(rest);
  for (std::string_view c : kCounters) {
    if (known) break;
    known = rest.starts_with(c);
  }
  if (!known) return {};

  Dump1090Stat st;
  st.isStat = true;
  // A number too long for 64 bits still marks a statistics line; its count is then meaningless.
  std::from_chars(line.data(), line.data() + n, st.count);
  if (rest.starts_with("sample blocks processed")) st.kind = "processed";
  if (rest.starts_with("sample blocks dropped")) st.kind = "dropped";
  return st;
}

}  // namespace orvane
