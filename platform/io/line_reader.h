// Reads request lines from a file descriptor (both bridge programs). A line is returned without its
// terminator ("\n", or "\r\n"); a final line without one still counts. A line longer than the
// bridge accepts is not kept whole: only its first `limit + 2` bytes are, which is enough to refuse
// it.
#pragma once

#include <optional>
#include <string>

namespace corlith {

class LineReader {
 public:
  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}
  // The next line, or none at end of input.
  std::optional<std::string> next();

 private:
  bool fill();
  int fd_;
  size_t limit_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace corlith
