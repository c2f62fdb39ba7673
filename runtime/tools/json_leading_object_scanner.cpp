#include "runtime/tools/json_leading_object_scanner.h"

#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<JSONLeadingObjectScanner::Split> JSONLeadingObjectScanner::splitLeadingObject(
    std::string_view text) const {
  size_t i = 0;
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size() || text[i] != startCharacter) return std::nullopt;
  size_t begin = i;
  bool inString = false, escaped = false;
  int depth = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{') ++depth;
    else if (c == '}') {
      if (--depth == 0)
        return Split{std::string(text.substr(begin, i + 1 - begin)), std::string(text.substr(i + 1))};
      if (depth < 0) return std::nullopt;
    }
  }
  return std::nullopt;
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(std::string_view text) const {
  size_t i = 0;
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size()) return PrefixState::notAnObject;
  return evaluatePrefix(text, i);
}

JSONLeadingObjectScanner::PrefixState JSONLeadingObjectScanner::evaluatePrefix(std::string_view text,
                                                                               size_t from) const {
  size_t i = from;
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size() || text[i] != startCharacter) return PrefixState::notAnObject;
  ++i;
  while (size_t w = tooltext::whitespaceLengthAt(text, i)) i += w;
  if (i >= text.size()) return PrefixState::undecided;
  if (text[i] == '"' || text[i] == '}') return PrefixState::objectStart;
  return PrefixState::notAnObject;
}

}  // namespace corlith
