// Reads standard input one line at a time: LF ends a line, a CR before it is dropped, a last
// line without LF still counts, invalid UTF-8 becomes U+FFFD. A line longer than the limit
// is not buffered whole: the reader skips to its end and reports it as oversized.
#pragma once

#include <optional>
#include <string>

namespace corlith::bridge {

struct InputLine {
  std::string text;       // repaired UTF-8 (empty when oversized)
  bool oversized = false;  // longer than the limit in UTF-8 bytes
};

class LineReader {
 public:
  LineReader(int fd, size_t maxBytes) : fd_(fd), maxBytes_(maxBytes) {}
  std::optional<InputLine> next();

 private:
  bool fill();
  int fd_;
  size_t maxBytes_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace corlith::bridge
