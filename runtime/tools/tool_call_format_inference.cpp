/*
 * Chooses a dialect from two files in a tokenizer folder. Reading the folder yields at most a
 * parser name and one template text; resolving then tries the name, next the markers found in the
 * template, and last the format the caller passed in. A file that is unreadable or malformed
 * counts as absent, so it moves the choice to the next source instead of raising an error. Some
 * caller formats outrank the markers, but none outranks a recognised parser name.
 */
#include "runtime/tools/tool_call_format_inference.h"

#include <algorithm>

#include "platform/io/bounded_file.h"
#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

namespace corlith {

namespace {

// Only a hint: a file that can't be read is as good as absent here (the tokenizer's own
// loading reports it).
std::optional<std::string> readFile(const std::filesystem::path& path) {
  try {
    return io::readBoundedFile(path, io::kMaxTextFileBytes);
  } catch (const io::FileReadError&) {
    return std::nullopt;
  }
}

// One row of the marker table. Groups are alternatives, while the markers inside a group are all
// required: {{"a", "b"}} needs both texts, {{"a"}, {"b"}} needs either.
struct Signature {
  ToolCallFormat format;
  std::vector<std::vector<std::string>> groups;  // any group whose markers all occur
};

// Row order decides, since the first match wins. A template holding both "<tool_call>\n<function="
// and "tool_call.name" gives xmlFunction only because the json row comes last. The two xmlFunction
// groups cover a real line break and one spelt as a backslash and an "n" in the template source.
// qwen35, tamrel, llama3 and gptOSS have no row, so markers alone never select them.
const std::vector<Signature>& signatures() {
  static const std::vector<Signature> table = {
      {ToolCallFormat::minimaxM2, {{"<minimax:tool_call>"}}},
      {ToolCallFormat::gemma4, {{"<|tool_call>", "<tool_call|>"}}},
      {ToolCallFormat::gemma, {{"<start_function_call>"}}},
      {ToolCallFormat::glm4, {{"<arg_key>"}}},
      {ToolCallFormat::lfm2, {{"<|tool_list_start|>"}}},
      {ToolCallFormat::xmlFunction, {{"<tool_call>\n<function="}, {"<tool_call>\\n<function="}}},
      {ToolCallFormat::kimiK2, {{"<|tool_calls_section_begin|>"}}},
      {ToolCallFormat::mistral, {{"[TOOL_CALLS]"}}},
      {ToolCallFormat::json, {{"<tool_call>", "tool_call.name"}}},
  };
  return table;
}

}  // namespace

TokenizerToolCallConfiguration::ChatTemplate TokenizerToolCallConfiguration::ChatTemplate::fromJSON(
    const JSONValue& value) {
  ChatTemplate t;
  if (value.isString()) {
    t.single = value.asString();
    return t;
  }
  if (!value.isArray())
    throw JSONError::dataCorrupted("\"chat_template\" must be a string or a list");
  // One bad entry throws away the whole list. An empty list is accepted and leaves both fields
  // empty, so text() gives none.
  for (const JSONValue& entry : value.asArray()) {
    const JSONValue* name = entry.find("name");
    const JSONValue* text = entry.find("template");
    if (!name || !name->isString() || !text || !text->isString())
      throw JSONError::dataCorrupted(
          "A named chat template needs string \"name\" and \"template\"");
    t.named.push_back({name->asString(), text->asString()});
  }
  return t;
}

std::optional<std::string> TokenizerToolCallConfiguration::ChatTemplate::text() const {
  if (single) return single;
  // The wanted names form the outer loop, so "tool_use" wins even when "default" is listed before
  // it. Among entries of the same name the first is taken.
  for (const char* wanted : {"tool_use", "default"})
    for (const auto& n : named)
      if (n.name == wanted) return n.templateText;
  return std::nullopt;
}

TokenizerToolCallConfiguration TokenizerToolCallConfiguration::read(
    const std::filesystem::path& directory) {
  struct FileRecord {
    std::optional<ChatTemplate> chatTemplate;
    std::optional<std::string> toolParserType;
  };
  // Set only after both fields have been read without an exception, so a tool_parser_type of the
  // wrong type also discards a valid chat_template.
  std::optional<FileRecord> file;
  if (auto bytes = readFile(directory / "tokenizer_config.json")) {
    try {
      JSONValue root = parseJSON(*bytes);
      if (!root.isObject())
        throw JSONError::dataCorrupted("tokenizer_config.json must be an object");
      FileRecord record;
      // A null counts as a missing key, while any other wrong type throws.
      if (const JSONValue* t = root.find("chat_template"); t && !t->isNull())
        record.chatTemplate = ChatTemplate::fromJSON(*t);
      if (const JSONValue* p = root.find("tool_parser_type"); p && !p->isNull()) {
        if (!p->isString()) throw JSONError::dataCorrupted("\"tool_parser_type\" must be a string");
        record.toolParserType = p->asString();
      }
      file = std::move(record);
    } catch (const std::exception&) {
      file.reset();
    }
  }
  std::optional<std::string> jinja = readFile(directory / "chat_template.jinja");
  // A template file that is not valid UTF-8 is dropped, which lets the configuration's template
  // serve instead.
  if (jinja && !unicode::isValidUtf8(*jinja)) jinja.reset();

  TokenizerToolCallConfiguration config;
  // Without a usable configuration the template file can still supply the markers; the parser name
  // stays empty.
  if (!file) {
    config.chatTemplate = jinja;
    return config;
  }
  config.toolParserType = file->toolParserType;
  std::optional<std::string> fromFile =
      file->chatTemplate ? file->chatTemplate->text() : std::nullopt;
  // The template file replaces the configuration's templates, as transformers loads a folder.
  config.chatTemplate = jinja ? jinja : fromFile;
  return config;
}

// The whole name must match after lowercasing: "Gemma" is found, "gemma_v2" is not. None means the
// name is unknown, and the caller then goes on to the template.
std::optional<ToolCallFormat> toolCallFormatFromToolParserType(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  static const std::vector<std::pair<std::vector<std::string>, ToolCallFormat>> table = {
      {{"minimax_m2"}, ToolCallFormat::minimaxM2},
      {{"gemma4"}, ToolCallFormat::gemma4},
      {{"function_gemma", "gemma"}, ToolCallFormat::gemma},
      {{"glm4", "glm47"}, ToolCallFormat::glm4},
      {{"pythonic", "lfm2"}, ToolCallFormat::lfm2},
      {{"qwen3_coder", "qwen3_xml", "xml_function"}, ToolCallFormat::xmlFunction},
      {{"kimi_k2"}, ToolCallFormat::kimiK2},
      {{"mistral"}, ToolCallFormat::mistral},
      {{"json_tools", "json"}, ToolCallFormat::json},
  };
  for (const auto& [names, format] : table)
    if (std::find(names.begin(), names.end(), lower) != names.end()) return format;
  return std::nullopt;
}

// A plain substring search over the template source, so a marker counts wherever it stands, even
// inside a template comment.
std::optional<ToolCallFormat> inferToolCallFormat(std::string_view chatTemplate) {
  for (const auto& sig : signatures())
    for (const auto& group : sig.groups)
      if (std::all_of(group.begin(), group.end(), [&](const std::string& m) {
            return chatTemplate.find(m) != std::string_view::npos;
          }))
        return sig.format;
  return std::nullopt;
}

std::optional<ToolCallFormat> resolveToolCallFormat(const std::filesystem::path& tokenizerDirectory,
                                                    std::optional<ToolCallFormat> modelFormat) {
  TokenizerToolCallConfiguration config = TokenizerToolCallConfiguration::read(tokenizerDirectory);
  // An unknown parser name is not an error; the choice falls through to the template.
  if (config.toolParserType)
    if (auto explicitFormat = toolCallFormatFromToolParserType(*config.toolParserType))
      return explicitFormat;
  if (!config.chatTemplate) return modelFormat;
  std::optional<ToolCallFormat> inferred = inferToolCallFormat(*config.chatTemplate);
  if (!inferred) return modelFormat;
  if (modelFormat == ToolCallFormat::gptOSS || modelFormat == ToolCallFormat::tamrel)
    return modelFormat;
  // The markers can never yield qwen35, so a json or xmlFunction match does not displace it. Any
  // other match does: with "[TOOL_CALLS]" in the template and no earlier row matching, the result
  // is mistral.
  if (modelFormat == ToolCallFormat::qwen35 &&
      (*inferred == ToolCallFormat::json || *inferred == ToolCallFormat::xmlFunction))
    return modelFormat;
  // For the remaining model formats, and when there is none, the markers outrank what the caller
  // passed.
  return inferred;
}

}  // namespace corlith
