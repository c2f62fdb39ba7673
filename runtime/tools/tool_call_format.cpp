/*
 * Ties each tool-call dialect to its wire string and to a new parser object. The strings are spelt
 * once, in rawValue: the reverse lookup compares against its results, and the JSON decoder builds
 * on that lookup and turns a miss into an exception. createParser does not use the strings; it
 * picks a concrete parser class and the tags to build it with. Nothing here keeps state, so the
 * functions may be called in any order.
 */
#include "runtime/tools/tool_call_format.h"

#include "platform/json/json.h"
#include "runtime/tools/parsers/gemma_function_parser.h"
#include "runtime/tools/parsers/glm4_tool_call_parser.h"
#include "runtime/tools/parsers/json_tool_call_parser.h"
#include "runtime/tools/parsers/kimi_k2_tool_call_parser.h"
#include "runtime/tools/parsers/llama3_tool_call_parser.h"
#include "runtime/tools/parsers/minimax_m2_tool_call_parser.h"
#include "runtime/tools/parsers/mistral_tool_call_parser.h"
#include "runtime/tools/parsers/pythonic_tool_call_parser.h"
#include "runtime/tools/parsers/qwen35_tool_call_parser.h"
#include "runtime/tools/parsers/tamrel_tool_call_parser.h"
#include "runtime/tools/parsers/xml_function_parser.h"

namespace corlith {

std::string_view rawValue(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json:
      return "json";
    case ToolCallFormat::lfm2:
      return "lfm2";
    case ToolCallFormat::xmlFunction:
      return "xml_function";
    case ToolCallFormat::qwen35:
      return "qwen3_5";
    case ToolCallFormat::glm4:
      return "glm4";
    case ToolCallFormat::gemma:
      return "gemma";
    case ToolCallFormat::gemma4:
      return "gemma4";
    case ToolCallFormat::kimiK2:
      return "kimi_k2";
    case ToolCallFormat::minimaxM2:
      return "minimax_m2";
    case ToolCallFormat::tamrel:
      return "tamrel";
    case ToolCallFormat::mistral:
      return "mistral";
    case ToolCallFormat::llama3:
      return "llama3";
    case ToolCallFormat::gptOSS:
      return "gpt_oss";
  }
  // Reached only by a value that is not an enumerator, such as one cast from an integer. With no
  // default case above, a compiler can warn when a new enumerator is left out.
  return "json";
}

// Walks the array rather than the enum, so a new dialect needs both a case in rawValue and an
// entry in kAllToolCallFormats. For example, "glm4" is compared with four other strings and
// matches at the fifth entry.
std::optional<ToolCallFormat> toolCallFormatFromRawValue(std::string_view raw) {
  for (ToolCallFormat f : kAllToolCallFormats)
    if (rawValue(f) == raw) return f;
  return std::nullopt;
}

JSONValue toJSON(ToolCallFormat format) { return JSONValue(rawValue(format)); }

ToolCallFormat toolCallFormatFromJSON(const JSONValue& value) {
  if (!value.isString()) throw JSONError::dataCorrupted("A tool-call format must be a string");
  auto f = toolCallFormatFromRawValue(value.asString());
  // The type check above must come first, since the message quotes the text. "GLM4" ends here
  // because case counts.
  if (!f) throw JSONError::dataCorrupted("Unknown tool-call format: " + value.asString());
  return *f;
}

std::unique_ptr<ToolCallParser> createParser(ToolCallFormat format) {
  const std::string tc = "<tool_call>", tcEnd = "</tool_call>";
  switch (format) {
    case ToolCallFormat::json:
      return std::make_unique<JSONToolCallParser>(tc, tcEnd, true);
    case ToolCallFormat::gptOSS:
      // Same class and tags as json; only the last flag differs.
      return std::make_unique<JSONToolCallParser>(tc, tcEnd, false);
    case ToolCallFormat::lfm2:
      return std::make_unique<PythonicToolCallParser>("<|tool_call_start|>", "<|tool_call_end|>");
    case ToolCallFormat::xmlFunction:
      return std::make_unique<XMLFunctionParser>(tc, tcEnd);
    case ToolCallFormat::qwen35:
      return std::make_unique<Qwen35ToolCallParser>(tc, tcEnd);
    case ToolCallFormat::glm4:
      return std::make_unique<GLM4ToolCallParser>();
    case ToolCallFormat::gemma:
      return std::make_unique<GemmaFunctionParser>("<start_function_call>", "<end_function_call>",
                                                   "<escape>");
    case ToolCallFormat::gemma4:
      // Shares its class with gemma, so the dialects differ only in these three strings. The bar
      // stands on the left in the opening tag and on the right in the closing one.
      return std::make_unique<GemmaFunctionParser>("<|tool_call>", "<tool_call|>", "<|\"|>");
    case ToolCallFormat::kimiK2:
      return std::make_unique<KimiK2ToolCallParser>();
    case ToolCallFormat::minimaxM2:
      return std::make_unique<MiniMaxM2ToolCallParser>();
    case ToolCallFormat::tamrel:
      return std::make_unique<TAMRELToolCallParser>();
    case ToolCallFormat::mistral:
      return std::make_unique<MistralToolCallParser>();
    case ToolCallFormat::llama3:
      return std::make_unique<Llama3ToolCallParser>();
  }
  // Keeps the result non-null for a value outside the enumerators, matching rawValue's fallback to
  // json.
  return std::make_unique<JSONToolCallParser>(tc, tcEnd, true);
}

}  // namespace corlith
