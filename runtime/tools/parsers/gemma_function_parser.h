// The compact Gemma call: start tag, "call:" NAME "{" key:value, ... "}", end tag. String
// values sit between two escape markers; other values are bare JSON-like text, typed by the
// tool's schema when one is declared.
#pragma once

#include "runtime/tools/parsers/bare_key_json_parser.h"
#include "runtime/tools/parsers/structured_text_scanner.h"
#include "runtime/tools/tool_call_parser.h"

namespace corlith {

class GemmaFunctionParser : public ToolCallParser {
 public:
  GemmaFunctionParser(std::optional<std::string> startTag, std::optional<std::string> endTag,
                      std::optional<std::string> escapeMarker)
      : startTag_(std::move(startTag)),
        endTag_(std::move(endTag)),
        escapeMarker_(escapeMarker),
        scanner_{{'"'}, std::move(escapeMarker)} {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  const std::optional<std::string>& escapeMarker() const { return escapeMarker_; }
  std::optional<ToolCall> parse(const std::string& content,
                                const std::optional<ToolSpecList>& tools) const override;
  // The end tag outside escape-marked strings ends the frame.
  std::unique_ptr<ToolCallFrameFinder> frameFinder() const override;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  std::optional<std::string> escapeMarker_;
  StructuredTextScanner scanner_;
  BareKeyJSONParser structuredValues_;
};

}  // namespace corlith
