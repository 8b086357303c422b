#include "feed/beast_check.h"

#include <algorithm>
#include <cstring>

#include "util/beast_frame.h"

namespace orvane {

BeastStreamCheck::Verdict BeastStreamCheck::feed(std::span<const std::byte> bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end && verdict_ == Verdict::kGood) {
    if (state_ == State::kType) {
      // The usual case: a whole frame without escapes in its body, followed by the next frame's
      // escape, taken in one step (never past the end of a block).
      const size_t len = kBeastBodyLength[*p];
      const auto step = static_cast<std::int64_t>(len + 2);
      if (len != 0 && end - p >= step && blockEnd_ - total_ >= step && p[len + 1] == kBeastEscape &&
          noBeastEscapeIn(p + 1, len)) {
        ++frames_;
        pending_ = 1;  // the next frame's escape; its type comes next
        p += step;
        if ((total_ += step) == blockEnd_) judge();
        continue;
      }
    } else if (state_ == State::kBody && need_ > 1) {
      // A body up to its last byte: what comes before the next escape is taken at once.
      const auto room = std::min<std::int64_t>({need_ - 1, end - p, blockEnd_ - total_});
      const auto* q = static_cast<const std::uint8_t*>(std::memchr(p, kBeastEscape, static_cast<size_t>(room)));
      const std::int64_t plain = q != nullptr ? q - p : room;
      if (plain > 0) {
        need_ -= static_cast<int>(plain);
        pending_ += plain;
        p += plain;
        if ((total_ += plain) == blockEnd_) judge();
        continue;
      }
    }
    byte(*p++);
    if (++total_ == blockEnd_) judge();
  }
  return verdict_;
}

void BeastStreamCheck::startFrame() {
  pending_ = 1;
  state_ = State::kType;
}

void BeastStreamCheck::drop() {
  stray_ += pending_;
  pending_ = 0;
  state_ = State::kOutside;
}

void BeastStreamCheck::byte(std::uint8_t b) {
  switch (state_) {
    case State::kOutside:
      if (b == kBeastEscape) {
        startFrame();
      } else {
        ++stray_;
      }
      return;
    case State::kType:
      ++pending_;
      need_ = kBeastBodyLength[b];
      if (need_ > 0) {
        state_ = State::kBody;
        return;
      }
      drop();
      return;
    case State::kBody:
      ++pending_;
      if (b == kBeastEscape) {
        state_ = State::kBodyEscape;
      } else if (--need_ == 0) {
        state_ = State::kEnd;
      }
      return;
    case State::kBodyEscape:
      if (b == kBeastEscape) {
        ++pending_;
        state_ = --need_ == 0 ? State::kEnd : State::kBody;
        return;
      }
      // A lone escape inside a body: what came before was no frame, and the escape may begin one.
      --pending_;
      drop();
      startFrame();
      byte(b);
      return;
    case State::kEnd:
      if (b == kBeastEscape) {
        ++frames_;
        startFrame();
        return;
      }
      ++pending_;
      drop();
      return;
  }
}

void BeastStreamCheck::judge() {
  const std::int64_t block = blockEnd_ == kBeastCheckFirst ? kBeastCheckFirst : kBeastCheckBlock;
  const bool mostlyStray = 2 * stray_ > block;
  if (blockEnd_ == kBeastCheckFirst) {
    if (frames_ == 0) {
      verdict_ = Verdict::kNoFrames;
    } else if (mostlyStray) {
      verdict_ = Verdict::kStray;
    }
  } else {
    strayBlocks_ = mostlyStray ? strayBlocks_ + 1 : 0;
    if (strayBlocks_ >= 2) verdict_ = Verdict::kStray;
  }
  stray_ = 0;
  blockEnd_ += kBeastCheckBlock;
}

}  // namespace orvane
