/*
 * Splits a descriptor's bytes into lines through one buffer. next scans from pos_ and calls fill
 * when no newline is left; once fill has seen the end or a read error, eof_ stops further reads.
 */
#include "platform/io/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace corlith {

bool LineReader::fill() {
  if (eof_) return false;
  // Drops the bytes already handed out, so the buffer does not grow with the whole input.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> LineReader::next() {
  std::string line;
  bool any = false;
  bool truncated = false;
  while (true) {
    size_t nl = buffer_.find('\n', pos_);
    size_t end = nl == std::string::npos ? buffer_.size() : nl;
    if (end > pos_) any = true;
    if (!truncated) {
      // One byte beyond the limit, plus room for a "\r" that the terminator may still strip.
      size_t room = limit_ + 2 - line.size();
      size_t take = std::min(room, end - pos_);
      line.append(buffer_, pos_, take);
      // With limit 4, "abcd\r" is 5 bytes and strips to 4, while "abcde\r" reaches 6 and stays
      // over the limit.
      if (line.size() > limit_ + 1) truncated = true;
    }
    if (nl != std::string::npos) {
      pos_ = nl + 1;
      if (!truncated && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    pos_ = buffer_.size();
    if (!fill()) {
      // Only a wholly empty remainder means the end of input.
      if (!any) return std::nullopt;
      if (!truncated && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

}  // namespace corlith
