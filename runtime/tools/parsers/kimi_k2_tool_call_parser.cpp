#include "runtime/tools/parsers/kimi_k2_tool_call_parser.h"

#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

constexpr std::string_view kSectionBegin = "<|tool_calls_section_begin|>";
constexpr std::string_view kSectionEnd = "<|tool_calls_section_end|>";
constexpr std::string_view kCallBegin = "<|tool_call_begin|>";
constexpr std::string_view kCallEnd = "<|tool_call_end|>";
constexpr std::string_view kArgumentBegin = "<|tool_call_argument_begin|>";

// The first of the markers at or after `from`; npos for none.
size_t firstOf(std::string_view text, size_t from,
               std::initializer_list<std::string_view> markers) {
  size_t best = std::string_view::npos;
  for (std::string_view m : markers) best = std::min(best, text.find(m, from));
  return best;
}

// The name of a "functions.NAME:INDEX" header.
std::string_view headerName(std::string_view header) {
  header = tooltext::trim(header);
  size_t colon = header.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = tooltext::trim(header.substr(0, colon));
  if (tooltext::startsWith(name, "functions.")) return name.substr(10);
  if (size_t dot = name.find('.'); dot != std::string_view::npos) return name.substr(dot + 1);
  return name;
}

// The arguments object, walked byte by byte from its "{": markers count only in its strings,
// and a call or section marker outside them breaks it off.
struct ArgumentWalk {
  enum class Result { closed, broken, needMore };
  int depth = 0;
  bool inString = false, escaped = false;
  // Moves `pos` on; at closed it is just past the "}", at broken on the marker.
  Result walk(std::string_view text, size_t& pos) {
    for (; pos < text.size(); ++pos) {
      char c = text[pos];
      if (inString) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          inString = false;
        continue;
      }
      if (c == '"')
        inString = true;
      else if (c == '{')
        ++depth;
      else if (c == '}' && --depth == 0) {
        ++pos;
        return Result::closed;
      } else if (c == '<') {
        std::string_view rest = text.substr(pos);
        for (std::string_view m : {kCallEnd, kCallBegin, kSectionEnd}) {
          if (tooltext::startsWith(rest, m)) return Result::broken;
          if (rest.size() < m.size() && tooltext::startsWith(m, rest)) return Result::needMore;
        }
      }
    }
    return Result::needMore;
  }
};

// One call that begins at `at` (its begin marker): its end (past its end marker, or where the
// next call or the section's end begins) and the call when it reads. The arguments are one
// JSON object, read as such, so markers inside its strings are its text.
struct CallRead {
  size_t end;
  std::optional<ToolCall> call;
  bool cut = false;  // the text ended inside the call
};
CallRead readCall(std::string_view text, size_t at) {
  size_t from = at + kCallBegin.size();
  size_t args = text.find(kArgumentBegin, from);
  size_t stop = firstOf(text, from, {kCallEnd, kCallBegin, kSectionEnd});
  auto brokenUntil = [&](size_t pos) -> CallRead {
    size_t next = firstOf(text, pos, {kCallEnd, kCallBegin, kSectionEnd});
    if (next == std::string_view::npos) return {text.size(), std::nullopt, true};
    if (text.compare(next, kCallEnd.size(), kCallEnd) == 0)
      return {next + kCallEnd.size(), std::nullopt};
    return {next, std::nullopt};
  };
  if (args == std::string_view::npos || args > stop) return brokenUntil(from);
  std::string_view name = headerName(text.substr(from, args - from));
  size_t brace = tooltext::skipWhitespace(text, args + kArgumentBegin.size());
  if (name.empty() || brace >= text.size() || text[brace] != '{')
    return brokenUntil(args + kArgumentBegin.size());
  ArgumentWalk argumentWalk;
  size_t objectEnd = brace;
  switch (argumentWalk.walk(text, objectEnd)) {
    case ArgumentWalk::Result::closed:
      break;
    case ArgumentWalk::Result::broken:
      return brokenUntil(objectEnd);
    case ArgumentWalk::Result::needMore:
      return {text.size(), std::nullopt, true};
  }
  size_t after = tooltext::skipWhitespace(text, objectEnd);
  bool closed = text.compare(after, kCallEnd.size(), kCallEnd) == 0;
  bool atEnd = after >= text.size() || text.compare(after, kSectionEnd.size(), kSectionEnd) == 0 ||
               text.compare(after, kCallBegin.size(), kCallBegin) == 0;
  if (!closed && !atEnd) return brokenUntil(objectEnd);
  std::optional<JSONValue> object = readJSONContainer(text.substr(brace, objectEnd - brace));
  if (!object || !object->isObject()) return brokenUntil(objectEnd);
  return {closed ? after + kCallEnd.size() : after,
          makeToolCall(std::string(name), asSendable(*object).asObject())};
}

// Where the section's end stands, outside the calls' argument objects.
class SectionEndFinder final : public ToolCallFrameFinder {
 public:
  std::optional<size_t> frameEnd(std::string_view text) override {
    while (pos_ < text.size()) {
      if (inObject_) {
        if (walk_.walk(text, pos_) == ArgumentWalk::Result::needMore) return std::nullopt;
        inObject_ = false;
        continue;
      }
      if (afterArgument_) {
        size_t i = tooltext::skipWhitespace(text, pos_);
        if (i >= text.size()) return std::nullopt;
        afterArgument_ = false;
        pos_ = i;
        if (text[i] == '{') {
          walk_ = {};
          inObject_ = true;
        }
        continue;
      }
      size_t lt = text.find('<', pos_);
      if (lt == std::string_view::npos) {
        pos_ = text.size();
        return std::nullopt;
      }
      std::string_view rest = text.substr(lt);
      if ((rest.size() < kSectionEnd.size() && tooltext::startsWith(kSectionEnd, rest)) ||
          (rest.size() < kArgumentBegin.size() && tooltext::startsWith(kArgumentBegin, rest))) {
        pos_ = lt;  // a marker cut by the end of the text
        return std::nullopt;
      }
      if (tooltext::startsWith(rest, kSectionEnd)) return lt + kSectionEnd.size();
      if (tooltext::startsWith(rest, kArgumentBegin)) {
        pos_ = lt + kArgumentBegin.size();
        afterArgument_ = true;
        continue;
      }
      pos_ = lt + 1;
    }
    return std::nullopt;
  }
  // A section the stream left open holds what came: its whole calls are read, a cut one is
  // rejected.
  std::optional<size_t> frameEndAtEndOfStream(std::string_view text) override {
    return text.size();
  }

 private:
  size_t pos_ = 0;
  bool afterArgument_ = false, inObject_ = false;
  ArgumentWalk walk_;
};

}  // namespace

std::unique_ptr<ToolCallFrameFinder> KimiK2ToolCallParser::frameFinder() const {
  return std::make_unique<SectionEndFinder>();
}

std::vector<ToolCallFramePart> KimiK2ToolCallParser::readFrame(
    const std::string& content, const std::optional<ToolSpecList>&) const {
  std::string_view text = content;
  size_t pos = 0;
  if (size_t at = text.find(kSectionBegin); at != std::string_view::npos)
    pos = at + kSectionBegin.size();
  std::vector<ToolCallFramePart> parts;
  auto addText = [&](std::string_view t) {
    if (!tooltext::isBlank(t))
      parts.push_back({ToolCallFramePart::Kind::text, std::nullopt, std::string(t)});
  };
  while (pos < text.size()) {
    size_t next = firstOf(text, pos, {kCallBegin, kSectionEnd});
    if (next == std::string_view::npos) {
      addText(text.substr(pos));
      break;
    }
    addText(text.substr(pos, next - pos));
    if (text.compare(next, kSectionEnd.size(), kSectionEnd) == 0) {
      addText(text.substr(next + kSectionEnd.size()));
      break;
    }
    CallRead read = readCall(text, next);
    using Kind = ToolCallFramePart::Kind;
    if (read.call)
      parts.push_back({Kind::call, std::move(read.call), {}});
    else
      parts.push_back({read.cut ? Kind::incomplete : Kind::unreadable, std::nullopt,
                       std::string(text.substr(next, read.end - next))});
    pos = read.end;
  }
  return parts;
}

std::vector<ToolCall> KimiK2ToolCallParser::parseAll(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  return callsOf(readFrame(content, tools));
}

std::optional<ToolCall> KimiK2ToolCallParser::parse(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCall> calls = parseAll(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

}  // namespace corlith
