/*
 * Turns JSON objects into lines of text and pushes them to a file descriptor, with errors sent as
 * ordinary events.
 */
#include "bridge/event_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/json/json.h"

namespace corlith::bridge {

std::string renderEventLine(const JSONObject& line) {
  JSONWriteOptions o;
  o.escapeSlash = true;
  return writeJSON(JSONValue(line), o);
}

void EventWriter::write(const JSONObject& line) {
  std::string text = renderEventLine(line);
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  // The kernel may take only part: if 40 of 100 bytes go out, the next pass sends the remaining
  // 60.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // Interrupted before any byte was taken, so retrying duplicates nothing.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "The line could not be written");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void EventWriter::writeError(std::string_view code, std::string_view message) {
  // Virtual call: a subclass's override receives errors too.
  write(JSONObject{
      {"event", "error"}, {"code", std::string(code)}, {"message", std::string(message)}});
}

}  // namespace corlith::bridge
