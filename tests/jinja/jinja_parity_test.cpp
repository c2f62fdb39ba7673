// Renders the committed chat-template corpus over the committed conversations and compares
// with the reference renders byte for byte (scripts/oracle/render_templates.py makes them).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/jinja/jinja.h"
#include "platform/json/json.h"
#include "support/read_file.h"

namespace corlith::jinja {
namespace {

namespace fs = std::filesystem;

const fs::path kData = fs::path(CORLITH_SOURCE_DIR) / "tests" / "jinja" / "data";
// Three days plus 45'296 seconds (12 h 34 min 56 s) past the base value; a change here shifts what
// clock-reading templates print, and the references would no longer match.
constexpr int64_t kFixedClock = 1'767'225'600 + 3 * 86'400 + 45'296;  // the oracle's clock

using test_support::readFile;

// The extension includes its dot, and subfolders are not searched. Directory iteration has no
// specified order, so sorting keeps runs and their traces in a stable sequence.
std::vector<fs::path> filesIn(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == extension) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string firstDifference(const std::string& expected, const std::string& actual) {
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  // Guards the unsigned subtraction: a difference at byte 100 shows bytes 40 to 199, one at byte
  // 20 starts from 0. When one text is a prefix of the other, i is the shorter length, so substr
  // stays in range.
  size_t from = i > 60 ? i - 60 : 0;
  return "first difference at byte " + std::to_string(i) +
         "\n--- expected: " + expected.substr(from, 160) +
         "\n--- actual:   " + actual.substr(from, 160);
}

TEST(JinjaParity, CorpusMatchesReferenceRenders) {
  setClockForTesting(kFixedClock);
  auto templates = filesIn(kData / "templates", ".jinja");
  auto conversations = filesIn(kData / "conversations", ".json");
  // Without these minimums, empty folders would compare nothing and still pass.
  ASSERT_GE(templates.size(), 6u);
  ASSERT_GE(conversations.size(), 6u);
  int compared = 0;
  for (const auto& templatePath : templates) {
    SCOPED_TRACE(templatePath.filename().string());
    // Parsed once and rendered for every conversation, outside the try blocks that handle render
    // errors.
    Template tmpl(readFile(templatePath));
    for (const auto& convPath : conversations) {
      SCOPED_TRACE(convPath.filename().string());
      JSONObject context = parseJSON(readFile(convPath)).asObject();
      fs::path expectedDir = kData / "expected" / templatePath.stem();
      fs::path txt = expectedDir / (convPath.stem().string() + ".txt");
      fs::path err = expectedDir / (convPath.stem().string() + ".error");
      if (fs::exists(txt)) {
        std::string expected = readFile(txt);
        std::string actual;
        try {
          actual = tmpl.render(context);
        } catch (const TemplateError& e) {
          ADD_FAILURE() << "render failed: " << e.message();
          // Skips the increment, so the final count fails too.
          continue;
        }
        EXPECT_TRUE(expected == actual) << firstDifference(expected, actual);
      } else {
        ASSERT_TRUE(fs::exists(err)) << "no reference render";
        std::string reference = readFile(err);
        // The first line is the error kind, the rest the message: "raised\nBad role" gives
        // "raised" and "Bad role". Without a newline, npos + 1 wraps to 0 and both hold the whole
        // text.
        std::string kind = reference.substr(0, reference.find('\n'));
        std::string message = reference.substr(reference.find('\n') + 1);
        try {
          tmpl.render(context);
          ADD_FAILURE() << "expected the template to fail: " << message;
        } catch (const TemplateError& e) {
          EXPECT_EQ(e.caseName(), kind) << e.message();
          // Other kinds are matched by case name only.
          if (kind == "raised") {
            EXPECT_EQ(e.payload().at(0), Error::quoted(message));
          }
        }
      }
      ++compared;
    }
  }
  setClockForTesting(-1);
  EXPECT_EQ(compared, static_cast<int>(templates.size() * conversations.size()));
}

}  // namespace
}  // namespace corlith::jinja
