/*
 * Reads a descriptor in blocks and cuts the bytes into lines, carrying what follows a newline over
 * to the next call. next() searches from pos_ and calls fill() only once the buffer is used up, so
 * fill() can drop the consumed bytes and even an endless line keeps memory bounded.
 */
#include "bridge/line_reader.h"

#include <unistd.h>

#include <cerrno>

#include "platform/unicode/unicode.h"

namespace corlith::bridge {

bool LineReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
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
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<InputLine> LineReader::next() {
  std::string line;
  bool oversized = false;
  bool sawAny = false;
  while (true) {
    size_t nl = buf_.find('\n', pos_);
    size_t end = nl == std::string::npos ? buf_.size() : nl;
    if (end > pos_) sawAny = true;
    if (!oversized) {
      line.append(buf_, pos_, end - pos_);
      // Repairing never shortens a line, so more raw bytes than the limit is already too long.
      if (line.size() > maxBytes_ + 1) {  // +1 keeps room for a CR before the LF
        // From here on the rest of the line is only skipped up to its LF. With a limit of 4,
        // "abcd" plus CR (5 bytes) is still kept, while 6 bytes are too many.
        oversized = true;
        line.clear();
        line.shrink_to_fit();
      }
    }
    if (nl != std::string::npos) {
      pos_ = nl + 1;
      break;
    }
    pos_ = buf_.size();
    if (!fill()) {
      // An empty line ended by LF leaves the loop above, so it is returned as a line; nullopt
      // means that input ended with no bytes pending.
      if (!sawAny && !oversized) return std::nullopt;
      break;
    }
  }
  InputLine out;
  if (oversized) {
    out.oversized = true;
    return out;
  }
  // When input ends without LF, fill() has left pos_ at 0, so a CR at the end of such a last line
  // stays in the text.
  if (!line.empty() && line.back() == '\r' && (pos_ > 0 && buf_.size() >= pos_ && buf_[pos_ - 1] == '\n'))
    line.pop_back();
  out.text = unicode::repairUtf8(line);
  // Checked again because repair can grow the line: one stray byte becomes the three bytes of
  // U+FFFD.
  out.oversized = out.text.size() > maxBytes_;
  if (out.oversized) out.text.clear();
  return out;
}

}  // namespace corlith::bridge
