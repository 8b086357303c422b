/*
 * Implements LineReader::next. Lines are cut out of one buffer, between start_ and end_, and each
 * is handed out as a view into that buffer. Only when no line feed is left is the partial line
 * moved to the front, the buffer doubled up to maxLine+1 bytes, and more bytes read. A read error
 * or the end of the stream is remembered, so every later call returns nothing again.
 */
#include "uat_vdl2/line_reader.h"

#include <algorithm>
#include <cstring>

namespace orvane {

// The buffer never starts larger than maxLine+1 bytes, which is also the most it can ever grow to.
LineReader::LineReader(ReadFunc read, size_t maxLine, size_t initial)
    : read_(std::move(read)), max_(maxLine), buf_(std::min(initial, maxLine + 1), '\0') {}

std::optional<std::string_view> LineReader::next() {
  for (;;) {
    const char* base = buf_.data() + start_;
    const void* nl = std::memchr(base, '\n', end_ - start_);
    if (nl != nullptr) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      std::string_view line(base, len);
      start_ += len + 1;
      if (line.size() > max_) {
        err_ = Error::make("token too long");
        return std::nullopt;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (eof_ || err_) {
      if (err_ || start_ == end_) return std::nullopt;
      std::string_view line(base, end_ - start_);
      start_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    // Make room: move the partial line to the front, grow when it fills the buffer.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // A full buffer of maxLine+1 bytes with no line feed already holds a line that is too long.
      // For example, maxLine 4 with "abcde" buffered.
      if (buf_.size() > max_) {
        err_ = Error::make("token too long");
        return std::nullopt;
      }
      buf_.resize(std::min(buf_.size() * 2, max_ + 1));
    }
    Result<size_t> n = read_(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) {
      err_ = n.error();
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace orvane
