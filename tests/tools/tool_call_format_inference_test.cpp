/*
 * Checks how a tool call format is chosen from a chat template, from a parser name, and from a
 * folder holding tokenizer_config.json and chat_template.jinja. Folder cases write these files
 * through TokenizerFolder and pass resolveToolCallFormat() a second, optional format. The results
 * show an order: a recognised parser name comes first, then a second argument of qwen35, gptOSS or
 * tamrel, then the template, and last another second argument such as llama3.
 */
#include "runtime/tools/tool_call_format_inference.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace corlith {
namespace {

namespace fs = std::filesystem;
using F = ToolCallFormat;

class TokenizerFolder {
 public:
  // The random number in the name keeps folders of different tests or processes apart, since the
  // destructor deletes the whole folder.
  TokenizerFolder() {
    path_ = fs::temp_directory_path() / ("corlith_tools_" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TokenizerFolder() { fs::remove_all(path_); }
  TokenizerFolder& config(const std::string& text) { return write("tokenizer_config.json", text); }
  TokenizerFolder& jinja(const std::string& text) { return write("chat_template.jinja", text); }
  const fs::path& path() const { return path_; }

 private:
  TokenizerFolder& write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it. Binary mode keeps newlines and invalid bytes exactly as given.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return *this;
  }
  fs::path path_;
};

// Contains both <tool_call> and tool_call.name; the tag by itself yields no format in the table
// below.
const std::string kJSONTemplate =
    "{% for t in tools %}<tool_call>{{ tool_call.name }}</tool_call>{% endfor %}";

TEST(ToolCallFormatInference, TemplateSignatures) {
  struct Row {
    std::string templateText;
    std::optional<F> expected;
  };
  // Rows with several markers pin the order of the checks: the first also holds <arg_key>, which
  // alone means glm4, but must give minimaxM2. The two xmlFunction rows differ in having a real
  // newline or a backslash followed by "n", and both must match.
  const Row rows[] = {
      {"<minimax:tool_call> and <arg_key>", F::minimaxM2},
      {"<|tool_call> ... <tool_call|>", F::gemma4},
      {"<|tool_call> " + kJSONTemplate, F::json},  // gemma4 needs both markers
      {"<start_function_call>", F::gemma},
      {"<arg_key>", F::glm4},
      {"<|tool_list_start|>", F::lfm2},
      {"<tool_call>\n<function=", F::xmlFunction},
      {"<tool_call>\\n<function=", F::xmlFunction},
      {"<|tool_calls_section_begin|>", F::kimiK2},
      {"[TOOL_CALLS]", F::mistral},
      {kJSONTemplate, F::json},
      {"<tool_call> alone", std::nullopt},
      {"{{ messages }}", std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(inferToolCallFormat(r.templateText), r.expected) << r.templateText;
}

TEST(ToolCallFormatInference, ParserNames) {
  // Upper case is accepted here, although the lookup of raw format values is case-sensitive.
  EXPECT_EQ(toolCallFormatFromToolParserType("QWEN3_CODER"), F::xmlFunction);
  EXPECT_EQ(toolCallFormatFromToolParserType("glm47"), F::glm4);
  EXPECT_EQ(toolCallFormatFromToolParserType("function_gemma"), F::gemma);
  EXPECT_EQ(toolCallFormatFromToolParserType("json_tools"), F::json);
  EXPECT_EQ(toolCallFormatFromToolParserType("pythonic"), F::lfm2);
  // A format's raw value is not automatically a parser name: "gpt_oss", "llama3" and "tamrel" give
  // nothing. The leading space in " json" is not trimmed either.
  for (const char* none : {"qwen3_5", "gpt_oss", "llama3", "tamrel", "hermes", " json"})
    EXPECT_FALSE(toolCallFormatFromToolParserType(none).has_value()) << none;
}

TEST(ToolCallFormatInference, PrecedenceOfTheSources) {
  {
    TokenizerFolder dir;
    dir.config(R"({"tool_parser_type": "Qwen3_Coder", "chat_template": "[TOOL_CALLS]"})");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::qwen35), F::xmlFunction);
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::gptOSS),
              F::xmlFunction);  // explicit names override all
  }
  {
    TokenizerFolder dir;
    // "hermes" is not recognised, so the decision passes to the template, which means json. That
    // replaces llama3, while qwen35, gptOSS and tamrel stand against it.
    dir.config(R"({"tool_parser_type": "hermes", "chat_template": ")" +
               std::string("<tool_call> tool_call.name") + R"("})");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::llama3), F::json);
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::qwen35), F::qwen35);
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::gptOSS), F::gptOSS);
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::tamrel), F::tamrel);
    EXPECT_EQ(resolveToolCallFormat(dir.path(), std::nullopt), F::json);
  }
  {
    TokenizerFolder dir;
    // The template alone would give xmlFunction; qwen35 keeps its place, glm4 does not.
    dir.jinja("<tool_call>\n<function=x>");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::qwen35), F::qwen35);
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::glm4), F::xmlFunction);
  }
  {
    TokenizerFolder dir;  // neither file
    EXPECT_EQ(resolveToolCallFormat(dir.path(), std::nullopt), std::nullopt);
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::llama3), F::llama3);
  }
  {
    TokenizerFolder dir;
    // A template without any known marker decides nothing, so the second argument is returned
    // unchanged.
    dir.jinja("{{ bare json calls }}");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::llama3), F::llama3);
  }
}

TEST(ToolCallFormatInference, TokenizerConfigShapes) {
  {
    // The "tool_use" template wins wherever it stands.
    TokenizerFolder dir;
    dir.config(R"({"chat_template": [{"name": "default", "template": "[TOOL_CALLS]"},
                                      {"name": "tool_use", "template": "<arg_key>"}]})");
    EXPECT_EQ(TokenizerToolCallConfiguration::read(dir.path()).chatTemplate, "<arg_key>");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), std::nullopt), F::glm4);
  }
  {
    TokenizerFolder dir;
    // Without a "tool_use" entry the one named "default" is used.
    dir.config(R"({"chat_template": [{"name": "default", "template": "[TOOL_CALLS]"}]})");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), std::nullopt), F::mistral);
  }
  {
    // Neither name: the template comes from chat_template.jinja.
    TokenizerFolder dir;
    // Had the "rag" entry been taken, its marker would have given mistral instead of glm4.
    dir.config(R"({"chat_template": [{"name": "rag", "template": "[TOOL_CALLS]"}]})")
        .jinja("<arg_key>");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), std::nullopt), F::glm4);
  }
  {
    // An object chat_template discards the whole file, its parser name included.
    TokenizerFolder dir;
    // A surviving parser name would outrank the template and give mistral, so glm4 below shows
    // that it was dropped.
    dir.config(R"({"chat_template": {"text": "x"}, "tool_parser_type": "mistral"})")
        .jinja("<arg_key>");
    auto config = TokenizerToolCallConfiguration::read(dir.path());
    EXPECT_FALSE(config.toolParserType.has_value());
    EXPECT_EQ(config.chatTemplate, "<arg_key>");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), std::nullopt), F::glm4);
  }
  {
    // chat_template.jinja replaces the configuration's template; the parser name stays.
    TokenizerFolder dir;
    dir.config(R"({"chat_template": "[TOOL_CALLS]", "tool_parser_type": "glm45"})")
        .jinja("<tool_call>");
    auto config = TokenizerToolCallConfiguration::read(dir.path());
    EXPECT_EQ(config.chatTemplate, "<tool_call>");
    EXPECT_EQ(config.toolParserType, "glm45");
  }
  {
    // A non-string parser name discards a valid template too.
    TokenizerFolder dir;
    // A surviving template would replace llama3 with mistral, so getting llama3 back shows that it
    // was dropped.
    dir.config(R"({"chat_template": "[TOOL_CALLS]", "tool_parser_type": 3})");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::llama3), F::llama3);
  }
  {
    // JSON5 is not read here.
    TokenizerFolder dir;
    // Unquoted keys, single quotes and the trailing comma are not valid JSON. Accepting them would
    // give mistral.
    dir.config("{chat_template: '[TOOL_CALLS]', tool_parser_type: 'mistral',}").jinja("<arg_key>");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), std::nullopt), F::glm4);
  }
  {
    // Null members count as absent.
    TokenizerFolder dir;
    dir.config(R"({"chat_template": null, "tool_parser_type": null})").jinja("[TOOL_CALLS]");
    EXPECT_EQ(resolveToolCallFormat(dir.path(), std::nullopt), F::mistral);
  }
  {
    TokenizerFolder dir;
    // The marker comes before the invalid bytes, but the whole file is discarded, not just its
    // tail.
    dir.jinja("[TOOL_CALLS] \xFF\xFE");  // not UTF-8: no template
    EXPECT_EQ(resolveToolCallFormat(dir.path(), F::llama3), F::llama3);
  }
}

}  // namespace
}  // namespace corlith
