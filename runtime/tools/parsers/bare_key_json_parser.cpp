/*
 * Turns object text with bare keys into strict JSON and has readJSONContainer read the result.
 * quotingBareKeys walks the text recursively: it cuts a group into members, quotes each key
 * through quotedKey and rewrites each value one level deeper. A failure at any level gives up the
 * whole rewrite, so no partial value comes out.
 */
#include "runtime/tools/parsers/bare_key_json_parser.h"

#include "platform/unicode/unicode.h"
#include "runtime/tools/parsers/tool_parser_utilities.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::optional<JSONValue> BareKeyJSONParser::parse(std::string_view text) const {
  if (auto v = readJSONContainer(text)) return asSendable(*v);
  std::optional<std::string> rewritten = quotingBareKeys(text, 0);
  if (!rewritten) return std::nullopt;
  if (auto v = readJSONContainer(*rewritten)) return asSendable(*v);
  return std::nullopt;
}

std::optional<std::string> BareKeyJSONParser::quotingBareKeys(std::string_view text,
                                                              int depth) const {
  std::string_view t = tooltext::trim(text);
  // An empty member stays empty instead of failing here; the final strict read judges the result.
  if (t.empty()) return std::string();
  if (t[0] != '{' && t[0] != '[') return std::string(t);
  // Checked after the scalar return, so only groups count: 64 nested groups pass, at depths 0 to
  // 63, and a 65th gives none.
  if (depth >= maxDepth) return std::nullopt;
  std::optional<std::string_view> body = groupBody(t);
  if (!body) return std::nullopt;
  std::string out(1, t[0]);
  bool first = true;
  for (std::string_view member : scanner.splitTopLevel(*body, ',')) {
    if (!first) out += ',';
    first = false;
    if (t[0] == '[') {
      std::optional<std::string> element = quotingBareKeys(member, depth + 1);
      if (!element) return std::nullopt;
      out += *element;
      continue;
    }
    std::optional<size_t> colon = scanner.firstTopLevelIndex(':', member);
    if (!colon) return std::nullopt;
    std::optional<std::string> key = quotedKey(tooltext::trim(member.substr(0, *colon)));
    if (!key) return std::nullopt;
    std::optional<std::string> value = quotingBareKeys(member.substr(*colon + 1), depth + 1);
    if (!value) return std::nullopt;
    out += *key + ":" + *value;
  }
  out += t[0] == '{' ? '}' : ']';
  return out;
}

std::optional<std::string_view> BareKeyJSONParser::groupBody(std::string_view text) const {
  // The group must span the whole text: "{a:1}" closes at 4 with size 5 and gives "a:1", while
  // "{a:1} x" gives none.
  std::optional<size_t> close = scanner.endOfGroup(text, 0);
  if (!close || *close + 1 != text.size()) return std::nullopt;
  return text.substr(1, *close - 1);
}

std::optional<std::string> BareKeyJSONParser::quotedKey(std::string_view key) {
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (key.size() > 1 && key.front() == '"' && key.back() == '"') return std::string(key);
  if (key.empty()) return std::nullopt;
  for (char32_t cp : unicode::scalars(key))
    if (cp != '_' && cp != '-' && cp != '.' && !unicode::isLetterMarkOrNumber(cp))
      return std::nullopt;
  // The characters let through above need no JSON escaping, so plain quotes are enough.
  return "\"" + std::string(key) + "\"";
}

}  // namespace corlith
