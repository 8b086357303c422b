#pragma once
// The Beast framing that the relay's stream check and the signal meter both read: 0x1A, a type
// byte, then a body of fixed length per type with every 0x1A in it doubled.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane {

inline constexpr std::uint8_t kBeastEscape = 0x1A;

// Body lengths (timestamp, signal, message) by type byte: Mode A/C, Mode S short and long; 0 for
// any other byte. A table rather than a switch: the mix of frame types is random and the branches
// would mispredict.
inline constexpr std::array<std::uint8_t, 256> kBeastBodyLength = [] {
  std::array<std::uint8_t, 256> t{};
  t['1'] = 6 + 1 + 2;
  t['2'] = 6 + 1 + 7;
  t['3'] = 6 + 1 + 14;
  return t;
}();

// Whether the n bytes at p (9 <= n <= 24) hold no 0x1A: two or three 8-byte words, a zero-byte test
// on each after xor with 0x1A in every byte.
inline std::uint64_t beastEscapeIn8(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  v ^= 0x1A1A1A1A1A1A1A1AULL;
  return (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL;
}
inline bool noBeastEscapeIn(const std::uint8_t* p, size_t n) {
  const size_t mid = n > 16 ? 8 : n - 8;
  return (beastEscapeIn8(p) | beastEscapeIn8(p + mid) | beastEscapeIn8(p + n - 8)) == 0;
}

}  // namespace orvane
