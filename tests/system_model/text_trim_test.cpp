// An empty reply is one of Unicode white space only; malformed bytes are text.
#include "system-model/text_trim.h"

#include <gtest/gtest.h>

#include <string>

namespace corlith {
namespace {

TEST(BlankReply, OnlyUnicodeWhiteSpaceIsBlank) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
       "\xE2\x81\x9F\xE3\x80\x80",
       true},
      {" . ", false},
      {"\xE2\x80\x8B", false},  // zero width space is no white space
      {"\xEF\xBB\xBF", false},
      // Malformed sequences whose bits, read without their continuation checks, spell a space.
      {"\xE2\x80\xE8", false},
      {"\xC2 ", false},
      {"\xE3\x80", false},
      {" \x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isBlank(c.text), c.blank);
  }
}

}  // namespace
}  // namespace corlith
