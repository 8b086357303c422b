#pragma once
// Splits a byte source into lines: each line without its line feed and without one carriage
// return before it; a last line without a line feed still counts. A line longer than the limit
// ends the reading with the error "token too long". The buffer starts small and grows only as far
// as the longest line needs.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace orvane {

class LineReader {
 public:
  // `read` fills up to `size` bytes and returns how many; 0 at the end of the stream.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t size)>;

  LineReader(ReadFunc read, size_t maxLine, size_t initial = 4096);

  // The next line, valid until the next call; empty at the end or after an error (see err()).
  std::optional<std::string_view> next();
  // The error that ended the reading; empty after a clean end of the stream.
  const Error& err() const { return err_; }

 private:
  ReadFunc read_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  Error err_;
};

}  // namespace orvane
