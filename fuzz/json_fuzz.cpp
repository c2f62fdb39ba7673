// JSON and JSON5 reading, and writing what was read back in both output forms.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  std::string_view text = fuzz::asText(data, size);
  for (int mode = 0; mode < 4; ++mode) {
    JSONReadOptions options;
    options.json5 = mode & 1;
    options.allowFragments = mode & 2;
    try {
      JSONValue v = parseJSON(text, options);
      std::string compact = writeJSON(v, JSONWriteOptions{.escapeSlash = true});
      (void)writeJSON(v, JSONWriteOptions{.sortKeys = true, .asciiOnly = true});
      // What we write is valid UTF-8 and reads back as strict JSON: to an equal value when the
      // text was valid UTF-8, else (ill-formed sequences written as U+FFFD) to one that writes
      // the same again.
      if (!unicode::isValidUtf8(compact)) __builtin_trap();
      JSONReadOptions strict;
      strict.allowFragments = true;
      JSONValue again = parseJSON(compact, strict);
      bool exact = unicode::isValidUtf8(text);
      if (compact.find("NaN") == std::string::npos &&
          (exact ? !(again == v)
                 : writeJSON(again, JSONWriteOptions{.escapeSlash = true}) != compact))
        __builtin_trap();
    } catch (const JSONError&) {
    }
  }
  return 0;
}
