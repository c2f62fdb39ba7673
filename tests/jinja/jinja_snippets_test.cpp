// Expression and statement snippets rendered by the reference engine (render_snippets.py):
// every output must match byte for byte, and every snippet the reference refuses must fail here
// with a TemplateError (a syntax error where it refused to parse).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/jinja/jinja.h"
#include "platform/json/json.h"
#include "support/read_file.h"

namespace corlith::jinja {
namespace {

namespace fs = std::filesystem;

using test_support::readFile;

TEST(JinjaSnippets, MatchReferenceRenders) {
  const fs::path data = fs::path(CORLITH_SOURCE_DIR) / "tests" / "jinja" / "data";
  JSONValue snippets = parseJSON(readFile(data / "snippets.json"));
  JSONValue expected = parseJSON(readFile(data / "snippets_expected.json"));
  ASSERT_EQ(snippets.size(), expected.size()) << "re-run scripts/oracle/render_snippets.py";
  setClockForTesting(1'767'225'600 + 3 * 86'400 + 45'296);
  for (size_t i = 0; i < snippets.size(); ++i) {
    const std::string& source = snippets[i][0].asString();
    const JSONObject& context = snippets[i][1].asObject();
    const JSONValue& want = expected[i];
    SCOPED_TRACE("snippet " + std::to_string(i) + ": " + source);
    if (const JSONValue* output = want.find("output")) {
      try {
        EXPECT_EQ(Template(source).render(context), output->asString());
      } catch (const TemplateError& e) {
        ADD_FAILURE() << "failed: " << e.message();
      }
    } else {
      const std::string& kind = want["error"].asString();
      try {
        Template tmpl(source);
        if (kind == "syntax")
          ADD_FAILURE() << "parsed, the reference refuses it: " << want["message"].asString();
        std::string out = tmpl.render(context);
        ADD_FAILURE() << "rendered '" << out
                      << "', the reference fails: " << want["message"].asString();
      } catch (const TemplateError& e) {
        if (kind == "syntax")
          EXPECT_EQ(e.caseName(), "syntax") << e.message();
        else if (kind == "TemplateError")
          EXPECT_EQ(e.caseName(), "raised") << e.message();
        else
          EXPECT_EQ(e.caseName(), "render") << e.message();
      }
    }
  }
  setClockForTesting(-1);
}

}  // namespace
}  // namespace corlith::jinja
