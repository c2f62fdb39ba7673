#include "runtime/tools/parsers/mistral_tool_call_parser.h"

#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {
constexpr std::string_view kMarker = "[TOOL_CALLS]";

// Past a run of markers with only white space between them: a doubled marker opens one call.
size_t skipMarkers(std::string_view text, size_t at) {
  while (true) {
    size_t i = at;
    while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
    if (!tooltext::startsWith(text.substr(i), kMarker)) return at;
    at = i + kMarker.size();
  }
}
}  // namespace

std::optional<ToolCall> MistralToolCallParser::parse(const std::string& content,
                                                     const std::optional<ToolSpecList>&) const {
  constexpr std::string_view args = "[ARGS]", callID = "[CALL_ID]";
  std::string_view text = tooltext::trim(content);
  text = tooltext::trim(text.substr(skipMarkers(text, 0)));
  size_t at = text.find(args);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view header = tooltext::trim(text.substr(0, at));
  std::string_view arguments = tooltext::trim(text.substr(at + args.size()));
  std::string_view name = header;
  std::optional<std::string> id;
  if (size_t c = header.find(callID); c != std::string_view::npos) {
    std::string_view idText = tooltext::trim(header.substr(c + callID.size()));
    if (!idText.empty()) id = std::string(idText);
    name = tooltext::trim(header.substr(0, c));
  }
  if (name.empty()) return std::nullopt;
  std::optional<JSONValue> object = readJSONContainer(arguments);
  if (!object || !object->isObject()) return std::nullopt;
  return makeToolCall(std::string(name), asSendable(*object).asObject(), std::move(id));
}

std::optional<std::vector<ToolCallEndOfStreamPart>> MistralToolCallParser::splitAtEndOfStream(
    const std::string& buffer) const {
  // Calls have no closing marker: each runs from its marker through its arguments' object.
  // Text after an object is text up to the next marker, which opens the next call.
  using Part = ToolCallEndOfStreamPart;
  std::vector<Part> parts;
  std::string_view text = buffer;
  if (!tooltext::startsWith(text, kMarker)) {
    parts.push_back({Part::Kind::text, buffer});
    return parts;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t start = skipMarkers(text, at + kMarker.size()) - kMarker.size();
    size_t brace = text.find('{', start + kMarker.size());
    size_t next = text.find(kMarker, start + kMarker.size());
    if (next < brace) {
      // A call without arguments before the next marker.
      parts.push_back({Part::Kind::payload, std::string(text.substr(start, next - start))});
      at = next;
      continue;
    }
    std::optional<size_t> close;
    if (brace != std::string_view::npos)
      close = JSONLeadingObjectScanner::Tracker{}.feed(text.substr(brace));
    if (!close) {
      parts.push_back({Part::Kind::incomplete, std::string(text.substr(start))});
      break;
    }
    size_t end = brace + *close;
    parts.push_back({Part::Kind::payload, std::string(text.substr(start, end - start))});
    next = text.find(kMarker, end);
    std::string_view between =
        text.substr(end, next == std::string_view::npos ? std::string_view::npos : next - end);
    // White space between two calls separates them; text after the last one is shown as it is.
    if (next == std::string_view::npos || !tooltext::isBlank(between))
      if (!between.empty()) parts.push_back({Part::Kind::text, std::string(between)});
    if (next == std::string_view::npos) break;
    at = next;
  }
  return parts;
}

}  // namespace corlith
