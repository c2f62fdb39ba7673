// Text that is not valid UTF-8 (a template or a value read from a file may hold any bytes):
// a malformed byte is one character of its own, and the bytes after it keep their meaning.
#include <gtest/gtest.h>

#include <string>

#include "platform/jinja/jinja.h"
#include "platform/json/json.h"

namespace corlith::jinja {
namespace {

std::string renderWith(const std::string& source, const std::string& s) {
  JSONObject context;
  context.set("s", s);
  return Template(source).render(context);
}

TEST(JinjaMalformedText, MalformedBytesStandAlone) {
  struct Case {
    const char* source;
    std::string s;
    std::string expected;
  };
  const Case cases[] = {
      // A lead byte without its continuation bytes neither joins nor hides what follows.
      {"{{ s | list | length }}", "\xC3(", "2"},
      {"{{ s | length }}", "\xC3(", "2"},
      {"{{ s[1] }}", "\xC3(", "("},
      {"{{ s | upper }}", "\xC3(a\xC3\xA9", "\xC3(A\xC3\x89"},
      {"{{ s | lower }}", "\xE2\x82X", "\xE2\x82x"},
      // What a decoder without continuation checks took for U+2028 is no white space.
      {"[{{ s.strip() }}]", " \xE2\x80\xE8 ", "[\xE2\x80\xE8]"},
      {"[{{ s | trim }}]", "\xE2\x80\xA8x\xE2\x80\xA8", "[x]"},
      // repr escapes a backslash or quote right after a malformed byte.
      {"{{ [s] }}", "\xC3\\", "['\xC3\\\\']"},
      {"{{ s | tojson }}", "\xC3\"", "\"\xC3\\\"\""},
      {"{{ s | tojson(ensure_ascii=true) }}", "\xC3\"x", "\"\\ufffd\\\"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(renderWith(c.source, c.s), c.expected);
  }
}

}  // namespace
}  // namespace corlith::jinja
