/*
 * Serialises an object completely before the first byte is written, so a failed one leaves no
 * partial line; the text and its LF then go out through a loop that carries on after short writes.
 */
#include "system-model/line_writer.h"

#include <unistd.h>

#include <cerrno>

#include "platform/json/json.h"

namespace corlith::AppleModelBridge {

namespace {

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // The signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return;  // the host went away; nothing else can be told
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::string> renderLine(const JSONObject& object) {
  JSONWriteOptions options;
  options.sortKeys = true;
  try {
    return writeJSON(JSONValue(object), options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void LineWriter::operator()(const JSONObject& object) const {
  auto line = renderLine(object);
  if (!line) return;
  writeAll(fd_, line->data(), line->size());
  writeAll(fd_, "\n", 1);
}

}  // namespace corlith::AppleModelBridge
