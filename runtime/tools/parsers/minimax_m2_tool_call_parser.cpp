/*
 * Splits a block of invoke markup into calls, plain text and pieces that cannot be read, keeping
 * their order. readFrame does the walking and gives each closed invoke to parseInvoke, which
 * collects the parameters and normalizes each value against the tool's schema. parseAll keeps the
 * calls out of those parts, and parse takes the first of them. Nothing is stored in the parser, so
 * each read depends on its arguments alone.
 */
#include "runtime/tools/parsers/minimax_m2_tool_call_parser.h"

#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_argument_normalization.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

// The opening markers stop at "=", which leaves everything up to the next ">" for extractName.
constexpr std::string_view kInvokeOpen = "<invoke name=";
constexpr std::string_view kInvokeClose = "</invoke>";
constexpr std::string_view kParameterOpen = "<parameter name=";
constexpr std::string_view kParameterClose = "</parameter>";

// Line breaks are left alone on purpose of the caller, which removes at most one from each end
// afterwards.
std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The body of one invoke (the text between "<invoke name=" and "</invoke>").
std::optional<ToolCall> parseInvoke(std::string_view invoke,
                                    const std::optional<ToolSpecList>& tools) {
  // The first ">" ends the name; without one there is no name to read and the invoke is
  // unreadable.
  size_t gt = invoke.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  std::string name = extractName(invoke.substr(0, gt));
  if (name.empty()) return std::nullopt;
  JSONObject schemas = getParameterConfig(name, tools);
  JSONObject arguments;
  std::string_view body = invoke.substr(gt + 1);
  size_t pos = 0;
  while (true) {
    size_t p = body.find(kParameterOpen, pos);
    if (p == std::string_view::npos) break;
    size_t pg = body.find('>', p + kParameterOpen.size());
    if (pg == std::string_view::npos) break;
    std::string key =
        extractName(body.substr(p + kParameterOpen.size(), pg - p - kParameterOpen.size()));
    size_t pc = body.find(kParameterClose, pg + 1);
    // A parameter without its close ends the loop, not the call: the parameters read before it are
    // kept.
    if (pc == std::string_view::npos) break;
    std::string_view valueText = trimSpacesAndTabs(body.substr(pg + 1, pc - pg - 1));
    // One line break goes from each end, so further blank lines and indentation stay part of the
    // value: "\n  a\n" becomes "  a", and a lone "\n" becomes empty.
    if (tooltext::startsWith(valueText, "\n")) valueText.remove_prefix(1);
    if (tooltext::endsWith(valueText, "\n")) valueText.remove_suffix(1);
    const JSONValue* schema = schemas.find(key);
    // A schema entry that is not an object counts as no schema.
    if (schema && !schema->isObject()) schema = nullptr;
    arguments.set(
        key, ToolArgumentNormalization::normalize(JSONValue(valueText), schema, 0).sendableValue());
    // The search resumes after the close, so a parameter marker written inside a value does not
    // start a parameter of its own.
    pos = pc + kParameterClose.size();
  }
  return makeToolCall(std::move(name), arguments);
}

}  // namespace

std::vector<ToolCallFramePart> MiniMaxM2ToolCallParser::readFrame(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  // The block tags are dropped first; all positions below refer to this cleaned copy, and the
  // parts own their strings because the copy dies on return.
  std::string cleaned = tooltext::removeAll(tooltext::removeAll(content, *startTag()), *endTag());
  std::string_view text = cleaned;
  using Kind = ToolCallFramePart::Kind;
  std::vector<ToolCallFramePart> parts;
  auto addText = [&](std::string_view t) {
    if (!tooltext::isBlank(t)) parts.push_back({Kind::text, std::nullopt, std::string(t)});
  };
  size_t pos = 0;
  while (true) {
    size_t open = text.find(kInvokeOpen, pos);
    if (open == std::string_view::npos) break;
    size_t bodyStart = open + kInvokeOpen.size();
    // Searching from pos rather than from the body lets a stray close ahead of the invoke show up.
    // A missing close is npos, the largest size_t, so it passes the check below and is handled as
    // a cut invoke.
    size_t close = text.find(kInvokeClose, pos);
    if (close < bodyStart) {
      // A close before the first invoke makes no call; one between invokes breaks the rest.
      if (parts.empty()) return {};
      parts.push_back({Kind::unreadable, std::nullopt, std::string(text.substr(pos))});
      return parts;
    }
    addText(text.substr(pos, open - pos));
    if (close == std::string_view::npos) {
      // The invoke runs to the end without its close: the end of the stream cut it.
      parts.push_back({Kind::incomplete, std::nullopt, std::string(text.substr(open))});
      return parts;
    }
    if (auto call = parseInvoke(text.substr(bodyStart, close - bodyStart), tools))
      parts.push_back({Kind::call, std::move(*call), {}});
    else
      parts.push_back({Kind::unreadable, std::nullopt,
                       std::string(text.substr(open, close + kInvokeClose.size() - open))});
    pos = close + kInvokeClose.size();
  }
  // With no invoke at all pos is still 0, so the whole text becomes one text part unless it is
  // blank.
  addText(text.substr(pos));
  return parts;
}

std::vector<ToolCall> MiniMaxM2ToolCallParser::parseAll(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  return callsOf(readFrame(content, tools));
}

std::unique_ptr<ToolCallFrameFinder> MiniMaxM2ToolCallParser::frameFinder() const {
  return endTagFrameFinder(endTag(), true);
}

std::optional<ToolCall> MiniMaxM2ToolCallParser::parse(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCall> calls = parseAll(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

}  // namespace corlith
