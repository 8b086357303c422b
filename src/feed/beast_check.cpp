#include "feed/beast_check.h"

namespace orvane {

namespace {

constexpr std::uint8_t kBeastEscape = 0x1A;

// Body lengths (timestamp, signal, message) of the frame types decoders send: Mode A/C, Mode S
// short and long.
int bodyLength(std::uint8_t type) {
  switch (type) {
    case '1':
      return 6 + 1 + 2;
    case '2':
      return 6 + 1 + 7;
    case '3':
      return 6 + 1 + 14;
    default:
      return 0;
  }
}

}  // namespace

BeastStreamCheck::Verdict BeastStreamCheck::feed(std::span<const std::byte> bytes) {
  for (std::byte b : bytes) {
    if (verdict_ != Verdict::kGood) break;
    byte(static_cast<std::uint8_t>(b));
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
      need_ = bodyLength(b);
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
