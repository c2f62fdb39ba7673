/*
 * Reads calls written in Python syntax, such as [add(a=1), ping()], with or without tags around
 * them. parse, parseAll and parseEOS all go through parseMultiple, which cuts the tags, splits the
 * text into call bodies, takes the name before each "(" and turns the keyword arguments into JSON.
 * During streaming, ListFrameFinder finds where a frame ends and keeps its place between calls,
 * while splitAtEndOfStream divides what is still held when the stream ends. The splitting and
 * bracket matching outside the finder share one scanner, so they agree on what a quoted string
 * hides.
 */
#include "runtime/tools/parsers/pythonic_tool_call_parser.h"

#include "platform/unicode/unicode.h"
#include "runtime/tools/parsers/python_literal_parser.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

std::vector<std::string_view> callBodies(std::string_view text) {
  const StructuredTextScanner& s = PythonicToolCallParser::scanner();
  if (!text.empty() && text[0] == '[') {
    // The list's own "]" bounds the calls, and text after it is ignored. An unclosed list gives no
    // bodies at all, even if its first calls are whole.
    std::optional<size_t> close = s.endOfGroup(text, 0);
    if (!close) return {};
    text = text.substr(1, *close - 1);
  }
  return s.splitTopLevel(text, ',');
}

// The identifier (letters, numbers, "_") that ends right before `end`.
std::string identifierEnding(std::string_view text, size_t end) {
  // Walking back over code points rather than bytes lets names hold letters outside ASCII. The
  // walk stops at the first other character, so "use mod.add(" gives "add".
  std::u32string cps = unicode::scalars(text.substr(0, end));
  size_t start = cps.size();
  while (start > 0 && (cps[start - 1] == U'_' || unicode::isLetterOrNumber(cps[start - 1])))
    --start;
  std::string out;
  for (size_t i = start; i < cps.size(); ++i) unicode::appendUtf8(out, cps[i]);
  return out;
}

// Tries readings from the most to the least specific: a container, a quoted string, the declared
// parameter type, a bare literal, and at last the text itself. It has no failure result, so an
// argument is never lost for being unreadable.
JSONValue parseArgumentValue(std::string_view value, const std::string& key,
                             const std::string& funcName,
                             const std::optional<ToolSpecList>& tools) {
  if (!value.empty() && (value[0] == '{' || value[0] == '[')) {
    // JSON goes first; {'a': True} is not JSON and is read by the Python reader instead.
    if (auto v = readJSONContainer(value)) return asSendable(*v);
    if (auto v = PythonLiteralParser::parse(value)) return *v;
    return JSONValue(value);
  }
  if (!value.empty() && (value[0] == '\'' || value[0] == '"')) {
    std::string text(value);
    // The quotes come off before conversion, so '5' reaches the declared type as the text 5. An
    // expression such as 'a' + 'b' is not one literal and keeps its quotes.
    if (auto v = PythonLiteralParser::parse(value); v && v->isString()) text = v->asString();
    return convertParameterValue(text, key, funcName, tools);
  }
  // A declared type outranks the look of the value; without one, the literal reader below decides,
  // and 5 becomes a number.
  if (getParameterType(funcName, key, tools))
    return convertParameterValue(value, key, funcName, tools);
  if (auto v = PythonLiteralParser::parse(value)) return *v;
  return JSONValue(value);
}

// Lifts the real arguments out of a single wrapping object: f(args={'x': 1}) gives x = 1. One
// level is removed, not more.
JSONObject unwrapArgumentWrapper(JSONObject arguments, const std::string& funcName,
                                 const std::optional<ToolSpecList>& tools) {
  if (arguments.size() != 1) return arguments;
  const auto& [key, value] = arguments.entries().front();
  if (!value.isObject()) return arguments;
  std::string low = unicode::asciiLowercase(key);
  static const char* wrappers[] = {"properties", "parameters", "arguments", "args", "kwargs"};
  bool isWrapper = false;
  for (const char* w : wrappers) isWrapper = isWrapper || low == w;
  // A function that declares a parameter with the wrapper's name means it as an argument, so it
  // stays.
  if (!isWrapper || getParameterType(funcName, key, tools)) return arguments;
  return value.asObject();
}

JSONObject parseArguments(std::string_view text, const std::string& funcName,
                          const std::optional<ToolSpecList>& tools) {
  const StructuredTextScanner& s = PythonicToolCallParser::scanner();
  JSONObject arguments;
  for (std::string_view piece : s.splitTopLevel(text, ',')) {
    // A piece without a top-level "=" is a positional argument with no key to file it under, and
    // is skipped. Splitting at the first one keeps later "=" characters in the value.
    std::optional<size_t> eq = s.firstTopLevelIndex('=', piece);
    if (!eq) continue;
    std::string key(tooltext::trim(piece.substr(0, *eq)));
    if (key.empty()) continue;
    std::string_view value = tooltext::trim(piece.substr(*eq + 1));
    arguments.set(key, parseArgumentValue(value, key, funcName, tools));
  }
  return unwrapArgumentWrapper(std::move(arguments), funcName, tools);
}

// A list frame: after the start tag, a "[" list read with its quoted strings (so an end tag
// inside one is its text), then the end tag; any other payload, or text after the list, ends
// at the first end tag.
class ListFrameFinder final : public ToolCallFrameFinder {
 public:
  // from is the length of the start tag, so reading begins just behind it.
  ListFrameFinder(std::string endTag, size_t from) : endTag_(std::move(endTag)), pos_(from) {}
  // Each call must pass the same frame from its beginning with new text added at the end, since
  // the stored positions index into it. The result is the position just past the end tag; nullopt
  // means more text is needed.
  std::optional<size_t> frameEnd(std::string_view text) override {
    if (phase_ == Phase::start) {
      while (size_t w = tooltext::whitespaceLengthAt(text, pos_)) pos_ += w;
      // With nothing but white space so far, the kind of payload cannot be decided yet.
      if (pos_ >= text.size()) return std::nullopt;
      phase_ = text[pos_] == '[' ? Phase::list : Phase::plain;
    }
    if (phase_ == Phase::list) {
      for (; pos_ < text.size(); ++pos_) {
        char c = text[pos_];
        if (quote_) {
          if (escaped_)
            escaped_ = false;
          else if (c == '\\')
            escaped_ = true;
          else if (c == quote_)
            quote_ = 0;
        } else if (c == '\'' || c == '"') {
          quote_ = c;
        } else if (c == '(' || c == '[' || c == '{') {
          // The three bracket kinds share one count and are not matched against each other; the
          // list ends when the count returns to 0.
          ++depth_;
        } else if ((c == ')' || c == ']' || c == '}') && depth_ > 0 && --depth_ == 0) {
          // The break skips the loop's own increment, so the closing bracket is stepped over by
          // hand.
          ++pos_;
          phase_ = Phase::afterList;
          break;
        }
      }
      if (phase_ == Phase::list) return std::nullopt;
    }
    if (phase_ == Phase::afterList) {
      // A local index leaves pos_ at the end of the list, so the white space is looked at again
      // when more text arrives.
      size_t j = pos_;
      while (size_t w = tooltext::whitespaceLengthAt(text, j)) j += w;
      std::string_view rest = text.substr(j);
      if (tooltext::startsWith(rest, endTag_)) return j + endTag_.size();
      // What follows may be the first part of an end tag, or nothing yet, so the decision waits.
      if (tooltext::startsWith(endTag_, rest)) return std::nullopt;
      phase_ = Phase::plain;
    }
    // Text already searched is skipped except for the last tag length minus one characters, where
    // a tag may have been split. With a 12-character tag and 100 characters searched, the search
    // resumes at 89.
    size_t from = std::max(pos_, searched_ >= endTag_.size() ? searched_ - endTag_.size() + 1 : 0);
    searched_ = text.size();
    size_t at = text.find(endTag_, from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + endTag_.size();
  }

 private:
  enum class Phase { start, list, afterList, plain };
  std::string endTag_;
  size_t pos_;
  Phase phase_ = Phase::start;
  int depth_ = 0;
  // The open quote character, or 0 outside strings. It and escaped_ are members because a chunk
  // may end inside a string or right after a backslash.
  char quote_ = 0;
  bool escaped_ = false;
  size_t searched_ = 0;
};

}  // namespace

std::unique_ptr<ToolCallFrameFinder> PythonicToolCallParser::frameFinder() const {
  // The list finder needs both tags: one to know where to begin, the other to end the frame.
  if (!startTag_ || !endTag_) return ToolCallParser::frameFinder();
  return std::make_unique<ListFrameFinder>(*endTag_, startTag_->size());
}

std::optional<std::vector<ToolCallEndOfStreamPart>> PythonicToolCallParser::splitAtEndOfStream(
    const std::string& buffer) const {
  // A list whose end tag never came is read to its "]"; the tag may be missing, the list not.
  if (!startTag_ || startTag_->empty()) return std::nullopt;
  using Part = ToolCallEndOfStreamPart;
  std::vector<Part> parts;
  std::string_view working = buffer;
  while (true) {
    size_t at = working.find(*startTag_);
    if (at == std::string_view::npos) {
      if (!working.empty()) parts.push_back({Part::Kind::text, std::string(working)});
      break;
    }
    if (at > 0) parts.push_back({Part::Kind::text, std::string(working.substr(0, at))});
    std::string_view afterTag = working.substr(at + startTag_->size());
    std::optional<size_t> open = scanner().firstTopLevelIndex('[', afterTag);
    std::optional<size_t> close = open ? scanner().endOfGroup(afterTag, *open) : std::nullopt;
    // Either no "[" follows the tag or its list never closes; the rest of the buffer is then one
    // incomplete part.
    if (!close) {
      parts.push_back({Part::Kind::incomplete, std::string(working.substr(at))});
      break;
    }
    // close is an index counted after the tag, so the tag's length and one for the "]" are added:
    // a 3-character tag and a close at 5 give 9 characters.
    parts.push_back(
        {Part::Kind::payload, std::string(working.substr(at, startTag_->size() + *close + 1))});
    working = afterTag.substr(*close + 1);
  }
  return parts;
}

const StructuredTextScanner& PythonicToolCallParser::scanner() {
  static const StructuredTextScanner shared{{'\'', '"'}, std::nullopt};
  return shared;
}

std::vector<ToolCall> PythonicToolCallParser::parseMultiple(
    std::string_view content, const std::optional<ToolSpecList>& tools) const {
  std::string_view text = content;
  // Text before the start tag is dropped; when the tag is absent the text is read from its
  // beginning.
  if (startTag_)
    if (size_t at = text.find(*startTag_); at != std::string_view::npos)
      text = text.substr(at + startTag_->size());
  text = tooltext::trim(text);
  // A list ends at its own "]" (an end tag inside its strings is their text); other text at
  // the end tag.
  if (endTag_ && !tooltext::startsWith(text, "["))
    if (size_t at = text.find(*endTag_); at != std::string_view::npos)
      text = tooltext::trim(text.substr(0, at));
  std::vector<ToolCall> calls;
  // Every call has its argument list's "(": text without one (prose, JSON) holds none.
  if (text.find('(') == std::string_view::npos) return calls;
  for (std::string_view body : callBodies(text)) {
    body = tooltext::trim(body);
    // A body without a complete argument list is passed over, and the others are still read.
    std::optional<size_t> open = scanner().firstTopLevelIndex('(', body);
    if (!open) continue;
    std::optional<size_t> close = scanner().endOfGroup(body, *open);
    if (!close) continue;
    std::string name = identifierEnding(body, *open);
    if (name.empty()) continue;
    // The brackets themselves are left out: in "add(a=1)" they stand at 3 and 7, so 3 characters
    // from 4 give "a=1".
    JSONObject arguments = parseArguments(body.substr(*open + 1, *close - *open - 1), name, tools);
    calls.push_back(makeToolCall(std::move(name), arguments));
  }
  return calls;
}

std::optional<ToolCall> PythonicToolCallParser::parse(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCall> calls = parseMultiple(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

std::vector<ToolCall> PythonicToolCallParser::parseAll(
    const std::string& content, const std::optional<ToolSpecList>& tools) const {
  return parseMultiple(content, tools);
}

std::vector<ToolCall> PythonicToolCallParser::parseEOS(
    const std::string& buffer, const std::optional<ToolSpecList>& tools) const {
  // An empty start tag would be found at every position without moving forward, so it is treated
  // like no tag.
  if (!startTag_ || startTag_->empty()) return parseMultiple(buffer, tools);
  std::vector<ToolCall> calls;
  size_t from = 0;
  // from equals the size when the buffer ends with a start tag; the piece is then empty, and the
  // failed search ends the loop.
  while (from <= buffer.size()) {
    size_t at = buffer.find(*startTag_, from);
    std::string_view piece = std::string_view(buffer).substr(
        from, at == std::string::npos ? std::string::npos : at - from);
    // Pieces are cut at the start tags and hold none themselves. The text before the first tag is
    // also tried, so calls written there are returned too.
    if (!piece.empty())
      for (auto& c : parseMultiple(piece, tools)) calls.push_back(std::move(c));
    if (at == std::string::npos) break;
    from = at + startTag_->size();
  }
  return calls;
}

}  // namespace corlith
