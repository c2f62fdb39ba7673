// The tool-call dialects a model family may write, and what each one selects.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_value.h"

namespace corlith {

class ToolCallParser;

enum class ToolCallFormat {
  json,
  lfm2,
  xmlFunction,
  qwen35,
  glm4,
  gemma,
  gemma4,
  kimiK2,
  minimaxM2,
  tamrel,
  mistral,
  llama3,
  gptOSS,
};

inline constexpr std::array<ToolCallFormat, 13> kAllToolCallFormats = {
    ToolCallFormat::json,   ToolCallFormat::lfm2,    ToolCallFormat::xmlFunction,
    ToolCallFormat::qwen35, ToolCallFormat::glm4,    ToolCallFormat::gemma,
    ToolCallFormat::gemma4, ToolCallFormat::kimiK2,  ToolCallFormat::minimaxM2,
    ToolCallFormat::tamrel, ToolCallFormat::mistral, ToolCallFormat::llama3,
    ToolCallFormat::gptOSS};

// The wire string ("xml_function", "qwen3_5", "gpt_oss", ...).
std::string_view rawValue(ToolCallFormat format);
// Exact, case-sensitive match of the thirteen wire strings.
std::optional<ToolCallFormat> toolCallFormatFromRawValue(std::string_view raw);

// JSON form: the wire string. Decoding anything else throws JSONError::dataCorrupted.
JSONValue toJSON(ToolCallFormat format);
ToolCallFormat toolCallFormatFromJSON(const JSONValue& value);

// A new text parser for the dialect, with the dialect's tags; never null.
std::unique_ptr<ToolCallParser> createParser(ToolCallFormat format);

}  // namespace corlith
