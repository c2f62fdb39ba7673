// CorlithMLX's input side: standard input split into lines, each line through the request checks
// (no model is loaded).
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "bridge/request.h"
#include "bridge/request_error.h"
#include "fuzz_support.h"
#include "platform/io/line_reader.h"
#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  std::string_view text = fuzz::asText(data, size);
  // The first byte picks a small line limit now and then so the oversized path is reached.
  size_t limit = (size > 0 && data[0] % 4 == 0) ? 64 : bridge::kMaxRequestBytes;
  int fd = fuzz::memoryFile(text);
  if (fd < 0) return 0;
  LineReader reader(fd, limit);
  while (auto line = reader.next()) {
    if (line->size() > limit) continue;
    try {
      bridge::CheckedRequest r = bridge::checkRequest(unicode::repairUtf8(*line));
      (void)writeJSON(r.body, JSONWriteOptions{.escapeSlash = true});
    } catch (const bridge::RequestError&) {
    } catch (const JSONError&) {
    }
  }
  ::close(fd);
  return 0;
}
