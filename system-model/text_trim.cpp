#include "system-model/text_trim.h"

#include "platform/unicode/unicode.h"

namespace corlith {

bool isBlank(std::string_view text) {
  // Malformed bytes read as U+FFFD, which is no space.
  for (size_t i = 0; i < text.size();) {
    unicode::Utf8CodePoint c = unicode::decodeUtf8At(text, i);
    if (!unicode::isWhiteSpace(c.value)) return false;
    i += c.length;
  }
  return true;
}

}  // namespace corlith
