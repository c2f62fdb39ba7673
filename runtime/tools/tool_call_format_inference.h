// Settles a model's tool-call dialect from its tokenizer folder: an explicit parser name in
// "tokenizer_config.json" first, then tell-tale markers in the chat template, then the model
// type's own format.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_value.h"
#include "runtime/tools/tool_call_format.h"

namespace corlith {

struct TokenizerToolCallConfiguration {
  // The two shapes "chat_template" takes in "tokenizer_config.json".
  struct ChatTemplate {
    struct Named {
      std::string name;
      std::string templateText;
    };
    std::optional<std::string> single;
    std::vector<Named> named;  // used when `single` is absent

    // A string, or a list of {"name", "template"} objects; throws JSONError otherwise.
    static ChatTemplate fromJSON(const JSONValue& value);
    // The single text; or the "tool_use" template, else the "default" one, else none.
    std::optional<std::string> text() const;
  };

  // "chat_template.jinja" when the folder has one, else the configuration's template.
  std::optional<std::string> chatTemplate;
  std::optional<std::string> toolParserType;

  // Reads "tokenizer_config.json" (strict JSON; a wrong shape discards the whole file) and
  // "chat_template.jinja". Never throws.
  static TokenizerToolCallConfiguration read(const std::filesystem::path& directory);
};

// The parser-name table ("qwen3_coder", "json_tools", ...), compared after lowercasing.
std::optional<ToolCallFormat> toolCallFormatFromToolParserType(std::string_view name);
// The first signature the template matches, or none.
std::optional<ToolCallFormat> inferToolCallFormat(std::string_view chatTemplate);
// Never throws; gpt_oss and tamrel are never overridden by template markers.
std::optional<ToolCallFormat> resolveToolCallFormat(const std::filesystem::path& tokenizerDirectory,
                                                    std::optional<ToolCallFormat> modelFormat);

}  // namespace corlith
