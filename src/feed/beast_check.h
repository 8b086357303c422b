#pragma once
// Watches what a decoder sends on its Beast port, without changing or holding a byte of it, for
// whether it is a Beast stream at all: a broken or foreign program on the port (random bytes, text)
// must not be relayed to the feed server at full speed. A frame counts as valid once the escape
// byte of the next frame follows its body; bytes outside valid frames are stray.
//
// The verdict: the first 64 KiB must hold a valid frame and at most half stray bytes; after that,
// two blocks of 256 KiB in a row with more than half stray bytes end the link. One pass over the
// bytes, nothing allocated.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

inline constexpr std::int64_t kBeastCheckFirst = 64 * 1024;
inline constexpr std::int64_t kBeastCheckBlock = 256 * 1024;

class BeastStreamCheck {
 public:
  enum class Verdict { kGood, kNoFrames, kStray };

  // Takes the next bytes of the stream; kGood until the stream has shown itself to be no Beast
  // stream, and from then on the same verdict.
  Verdict feed(std::span<const std::byte> bytes);
  Verdict verdict() const { return verdict_; }

  std::int64_t bytes() const { return total_; }
  std::int64_t frames() const { return frames_; }

 private:
  enum class State { kOutside, kType, kBody, kBodyEscape, kEnd };

  void byte(std::uint8_t b);
  void startFrame();
  void drop();  // the pending bytes were no frame
  void judge();

  State state_ = State::kOutside;
  int need_ = 0;               // body bytes still to come
  std::int64_t pending_ = 0;   // bytes of the frame being read
  std::int64_t total_ = 0;
  std::int64_t frames_ = 0;
  std::int64_t stray_ = 0;     // stray bytes in the current block
  std::int64_t blockEnd_ = kBeastCheckFirst;
  int strayBlocks_ = 0;        // blocks in a row with mostly stray bytes
  Verdict verdict_ = Verdict::kGood;
};

}  // namespace orvane
