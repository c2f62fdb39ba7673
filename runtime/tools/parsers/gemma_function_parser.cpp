/*
 * Finds and reads calls whose string values stand between escape markers. endOutsideEscapes is
 * shared by both halves: EscapedEndFinder uses it to find the end of a frame while the text still
 * grows, and parse uses it to cut the finished content at the same end tag. parse then takes the
 * name and splits the braces into key and value pieces. Each value is converted according to its
 * escape marker, its declared type or, failing both, its own shape.
 */
#include "runtime/tools/parsers/gemma_function_parser.h"

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {
// The prefix tests also take parameterized names such as "List[int]" or "dict[str, int]", in any
// ASCII case.
bool isStructuredType(const std::string& type) {
  std::string t = unicode::asciiLowercase(type);
  return t == "object" || t == "array" || tooltext::startsWith(t, "dict") ||
         tooltext::startsWith(t, "list");
}
// Strings nested in a structured value carry the escape marker too; they become JSON strings
// so the structured reader can take the value.
std::string quoteEscapedRuns(std::string_view text, const std::string& marker) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find(marker, pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find(marker, open + marker.size());
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    out += writeJSON(JSONValue(text.substr(open + marker.size(), close - open - marker.size())));
    pos = close + marker.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The first end tag outside escape-marked strings, from `pos`; `inEscape` and `pos` carry the
// walk over a text that grows. Both markers begin with "<".
std::optional<size_t> endOutsideEscapes(std::string_view text, std::string_view endTag,
                                        std::string_view marker, size_t& pos, bool& inEscape) {
  for (size_t lt = text.find('<', pos); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    std::string_view rest = text.substr(lt);
    // The text may stop in the middle of a marker or tag. `pos` then stays on its "<", so the next
    // call judges it again with more bytes. Inside an escape an end tag means nothing, so its
    // beginning is not waited for.
    bool cut = (rest.size() < marker.size() && tooltext::startsWith(marker, rest)) ||
               (!inEscape && rest.size() < endTag.size() && tooltext::startsWith(endTag, rest));
    if (cut) {
      pos = lt;
      return std::nullopt;
    }
    if (tooltext::startsWith(rest, marker)) {
      inEscape = !inEscape;
      // Steps to the marker's last byte; the loop's search then resumes just past it.
      lt += marker.size() - 1;
    } else if (!inEscape && tooltext::startsWith(rest, endTag)) {
      pos = lt;
      return lt;
    }
  }
  pos = text.size();
  return std::nullopt;
}

class EscapedEndFinder final : public ToolCallFrameFinder {
 public:
  EscapedEndFinder(std::string endTag, std::string marker, size_t from)
      : endTag_(std::move(endTag)), marker_(std::move(marker)), pos_(from) {}
  std::optional<size_t> frameEnd(std::string_view text) override {
    // pos_ is an offset from the start of `text`, so each call must pass the same text, only
    // longer.
    std::optional<size_t> at = endOutsideEscapes(text, endTag_, marker_, pos_, inEscape_);
    if (!at) return std::nullopt;
    return *at + endTag_.size();
  }

 private:
  std::string endTag_, marker_;
  size_t pos_;
  bool inEscape_ = false;
};

}  // namespace

std::unique_ptr<ToolCallFrameFinder> GemmaFunctionParser::frameFinder() const {
  if (!startTag_ || !endTag_ || !escapeMarker_) return ToolCallParser::frameFinder();
  // The walk begins just past the start tag, so the text given to the finder is taken to begin
  // with that tag.
  return std::make_unique<EscapedEndFinder>(*endTag_, *escapeMarker_, startTag_->size());
}

std::optional<ToolCall> GemmaFunctionParser::parse(const std::string& content,
                                                   const std::optional<ToolSpecList>& tools) const {
  if (!startTag_ || !endTag_ || !escapeMarker_) return std::nullopt;
  const std::string& marker = *escapeMarker_;
  std::string_view text = content;
  // The start tag is optional here; when present, it goes together with whatever precedes it.
  if (size_t at = text.find(*startTag_); at != std::string_view::npos)
    text = text.substr(at + startTag_->size());
  size_t pos = 0;
  bool inEscape = false;
  if (auto at = endOutsideEscapes(text, *endTag_, marker, pos, inEscape))
    text = text.substr(0, *at);
  size_t call = text.find("call:");
  if (call == std::string_view::npos) return std::nullopt;
  text = text.substr(call + 5);
  std::optional<size_t> open = scanner_.firstTopLevelIndex('{', text);
  if (!open) return std::nullopt;
  std::optional<size_t> close = scanner_.endOfGroup(text, *open);
  if (!close) return std::nullopt;
  // Models put spaces around the name and the keys ("call: f{a:1, b:2}"); they are not part
  // of either.
  std::string name(tooltext::trim(text.substr(0, *open)));
  if (name.empty()) return std::nullopt;
  JSONObject arguments;
  for (std::string_view piece :
       scanner_.splitTopLevel(text.substr(*open + 1, *close - *open - 1), ',')) {
    std::optional<size_t> colon = scanner_.firstTopLevelIndex(':', piece);
    // A piece without a colon or with an empty key is passed over, and the call keeps its other
    // arguments.
    if (!colon) continue;
    std::string key(tooltext::trim(piece.substr(0, *colon)));
    if (key.empty()) continue;
    std::string_view valueText = tooltext::trim(piece.substr(*colon + 1));
    JSONValue value;
    // An escaped value ends at the next marker, and text after that is dropped. Without a closing
    // marker the remainder is the value.
    if (tooltext::startsWith(valueText, marker)) {
      std::string_view inner = valueText.substr(marker.size());
      if (size_t end = inner.find(marker); end != std::string_view::npos)
        inner = inner.substr(0, end);
      value = convertParameterValue(inner, key, name, tools);
    } else if (std::optional<std::string> type = getParameterType(name, key, tools)) {
      std::optional<JSONValue> structured;
      // Only a declared container type is tried as a structure; if that fails, or the type is
      // another one, convertParameterValue gets the raw text.
      if (isStructuredType(*type))
        structured = structuredValues_.parse(quoteEscapedRuns(valueText, marker));
      value = structured ? *structured : convertParameterValue(valueText, key, name, tools);
    } else {
      std::optional<JSONValue> structured =
          structuredValues_.parse(quoteEscapedRuns(valueText, marker));
      // With no declared type, only a list or an object gets structure: `n:3` gives the string
      // "3".
      value = structured ? *structured : JSONValue(valueText);
    }
    arguments.set(key, std::move(value));
  }
  return makeToolCall(std::move(name), arguments);
}

}  // namespace corlith
