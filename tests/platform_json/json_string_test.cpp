#include <gtest/gtest.h>

#include <string>

#include "platform/jinja/jinja.h"
#include "platform/json/json.h"

using corlith::JSONStringStyle;

namespace {

std::string quoted(std::string_view text, const JSONStringStyle& style) {
  std::string out;
  corlith::appendJSONString(out, text, style);
  return out;
}

}  // namespace

// The one string escaper: what each style writes for controls, quotes, the slash, non-ASCII
// and malformed UTF-8. The plain forms are Python's json.dumps (ensure_ascii off and on).
TEST(JSONString, EscapesByStyle) {
  const JSONStringStyle plain{}, slash{.escapeSlash = true}, ascii{.asciiOnly = true},
      keep{.keepMalformedBytes = true}, keepAscii{.asciiOnly = true, .keepMalformedBytes = true};
  struct Case {
    std::string text;
    JSONStringStyle style;
    std::string expected;
  };
  const Case cases[] = {
      {"", plain, R"("")"},
      {"plain text", plain, R"("plain text")"},
      {"q\"b\\s", plain, R"("q\"b\\s")"},
      {"\n\r\t\b\f", plain, R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1F", 3), plain, R"("\u0000\u0001\u001f")"},
      {"\x7F", plain, "\"\x7F\""},
      {"\x7F", ascii, R"("\u007f")"},
      {"a/b", plain, R"("a/b")"},
      {"a/b", slash, R"("a\/b")"},
      {"a/b", ascii, R"("a/b")"},
      {"<>&'", plain, R"("<>&'")"},
      {"<>&'", ascii, R"("<>&'")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", plain, "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ascii, R"("\u00e9\u20ac\ud83d\ude00")"},
      {"\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", ascii, R"("\u0080\uffff\udbff\udfff")"},
      {"\xE2\x80\xA8", plain, "\"\xE2\x80\xA8\""},
      // Malformed UTF-8: one U+FFFD per malformed part, and the byte after a bad continuation
      // byte is read as itself.
      {"\xC3(", plain, "\"\xEF\xBF\xBD(\""},
      {"\xC3\"", plain, "\"\xEF\xBF\xBD\\\"\""},
      {"\xE2\x82", plain, "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", plain, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xFFx", plain, "\"\xEF\xBF\xBDx\""},
      {"\xC3(", keep, "\"\xC3(\""},
      {"\xC3\"", keep, "\"\xC3\\\"\""},
      {"\xE2\x82", keep, "\"\xE2\x82\""},
      {"\xC3(", ascii, R"("\ufffd(")"},
      {"\xC3\"", ascii, R"("\ufffd\"")"},
      {"\xF0\x9F\x98\n", ascii, R"("\ufffd\n")"},
      {"\xC3(", keepAscii, R"("\ufffd(")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quoted(c.text, c.style), c.expected);
  }
}

// What the writer emits for a string value is the escaper's output, under each writer option.
TEST(JSONString, WriterAndTemplateFilterUseTheEscaper) {
  const std::string texts[] = {"a/b \"q\" \\ \n\x01\x7F", "\xC3\xA9\xF0\x9F\x98\x80",
                               "bad \xC3( \xE2\x82"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    for (bool slash : {false, true})
      for (bool ascii : {false, true}) {
        corlith::JSONWriteOptions o;
        o.escapeSlash = slash;
        o.asciiOnly = ascii;
        EXPECT_EQ(corlith::writeJSON(corlith::JSONValue(text), o),
                  quoted(text, {.escapeSlash = slash, .asciiOnly = ascii}));
      }
    // A template's tojson: no slash escape, malformed bytes kept unless the output is ASCII.
    for (bool ascii : {false, true}) {
      corlith::JSONObject context;
      context.set("s", text);
      std::string source =
          std::string("{{ s | tojson(ensure_ascii=") + (ascii ? "true" : "false") + ") }}";
      EXPECT_EQ(corlith::jinja::Template(source).render(context),
                quoted(text, {.asciiOnly = ascii, .keepMalformedBytes = true}));
    }
  }
}
