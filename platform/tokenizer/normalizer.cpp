/*
 * Turns the JSON description of a normalizer into one text-to-text function. The kind is settled
 * once, while building: options are read from the node and captured by value, so the function
 * keeps no reference to the JSON. Sequence builds its members through the same entry point and
 * runs them in list order, each on the output of the one before. Text is handled as decoded
 * scalars rather than bytes wherever a character test is needed. The pattern quoting for Replace
 * is also used by the pre-tokenizers.
 */
#include "platform/tokenizer/normalizer.h"

#include <memory>
#include <vector>

#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tok_regex.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/unicode/unicode.h"

namespace corlith::tok {

namespace {

// The StripAccents normalizer drops every mark; BERT's own accent stripping only the
// nonspacing ones.
std::string dropMarks(std::string_view s, bool (*isDropped)(char32_t)) {
  std::string out;
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = nextScalar(s, pos);
    if (!isDropped(c)) out += toUtf8(c);
  }
  return out;
}

// A value of the wrong type, JSON null included, counts as absent and gives the fallback.
bool boolOr(const JSONValue& node, const char* key, bool fallback) {
  const JSONValue* v = node.find(key);
  return v && v->isBool() ? v->asBool() : fallback;
}

std::string stringOr(const JSONValue& node, const char* key, std::string fallback) {
  const JSONValue* v = node.find(key);
  return v && v->isString() ? v->asString() : fallback;
}

// The order matters: cleaning and spacing work on the original characters, then marks are dropped,
// then case is folded. With all options on, "É" is decomposed to "E" plus U+0301, loses the mark
// and ends as "e".
std::string bertNormalize(std::string_view s, bool cleanText, bool chineseChars, bool stripAcc,
                          bool lower) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = nextScalar(s, pos);
    if (cleanText) {
      // Malformed bytes decode as U+FFFD, so this test removes them as well. Tab, newline and
      // return are exempt in isControl and become spaces below, while a vertical tab is dropped
      // here.
      if (c == 0 || c == 0xFFFD || isControl(c)) continue;
      if (isWhitespace(c)) c = ' ';
    }
    if (chineseChars && isCjk(c)) {
      // The spaces let a later whitespace split make each ideograph its own piece; two in a row
      // end up with two spaces between them.
      out += ' ';
      out += toUtf8(c);
      out += ' ';
      continue;
    }
    out += toUtf8(c);
  }
  // Decomposition has to come first: a precomposed accented letter is a letter, not a mark, and
  // would pass dropMarks unchanged.
  if (stripAcc) out = dropMarks(unicode::nfd(out), isCombiningMark);
  if (lower) out = lowercase(out);
  return out;
}

}  // namespace

std::string patternSource(const JSONValue& pattern) {
  if (const JSONValue* s = pattern.find("String"); s && s->isString()) {
    // Quoting makes every character literal. A "\E" inside the text would end the quote early, so
    // it is written outside it: a\Eb becomes \Qa\E\\E\Qb\E.
    std::string p = "\\Q";
    for (size_t i = 0; i < s->asString().size(); ++i) {
      const std::string& t = s->asString();
      if (t.compare(i, 2, "\\E") == 0) {
        p += "\\E\\\\E\\Q";
        ++i;
      } else {
        p += t[i];
      }
    }
    return p + "\\E";
  }
  if (const JSONValue* r = pattern.find("Regex"); r && r->isString()) return r->asString();
  throw TokenizerFileError::malformed("pattern without String or Regex");
}

// A missing or non-string "type" reads as "" and ends at the unsupported error.
Normalizer makeNormalizer(const JSONValue& node) {
  if (node.isNull()) return {};
  if (!node.isObject()) throw TokenizerFileError::malformed("normalizer is not an object");
  std::string type = stringOr(node, "type", "");
  if (type == "NFC") return [](std::string_view s) { return unicode::nfc(s); };
  if (type == "NFD") return [](std::string_view s) { return unicode::nfd(s); };
  if (type == "NFKC") return [](std::string_view s) { return unicode::nfkc(s); };
  if (type == "NFKD") return [](std::string_view s) { return unicode::nfkd(s); };
  if (type == "Lowercase") return [](std::string_view s) { return lowercase(s); };
  // This sees separate marks alone; a precomposed letter keeps its accent unless an earlier step
  // such as NFD has split it.
  if (type == "StripAccents") return [](std::string_view s) { return dropMarks(s, isMark); };
  if (type == "Strip") {
    bool left = boolOr(node, "left", true), right = boolOr(node, "right", true);
    // For " a b " with both sides on, b stops at 1 and e at 4, leaving "a b". In all-whitespace
    // text b runs up to e, so the result is empty.
    return [left, right](std::string_view s) {
      auto sc = scalars(s);
      size_t b = 0, e = sc.size();
      if (left)
        while (b < e && isWhitespace(sc[b])) ++b;
      if (right)
        while (e > b && isWhitespace(sc[e - 1])) --e;
      std::string out;
      for (size_t i = b; i < e; ++i) out += toUtf8(sc[i]);
      return out;
    };
  }
  if (type == "Replace") {
    // std::function needs a copyable callable and Regex can only be moved, so copies of the
    // function share one compiled pattern.
    auto re = std::make_shared<Regex>(Regex::fromTokenizerPattern(patternSource(node["pattern"])));
    std::string content = stringOr(node, "content", "");
    return [re, content](std::string_view s) { return re->replaceAll(s, content); };
  }
  if (type == "Prepend") {
    std::string prepend = stringOr(node, "prepend", "");
    return [prepend](std::string_view s) {
      return s.empty() ? std::string() : prepend + std::string(s);
    };
  }
  if (type == "BertNormalizer") {
    bool clean = boolOr(node, "clean_text", true);
    bool chinese = boolOr(node, "handle_chinese_chars", true);
    bool lower = boolOr(node, "lowercase", true);
    // strip_accents follows lowercase when not given.
    const JSONValue* sa = node.find("strip_accents");
    bool strip = sa && sa->isBool() ? sa->asBool() : lower;
    return [=](std::string_view s) { return bertNormalize(s, clean, chinese, strip, lower); };
  }
  if (type == "Precompiled") {
    // The compiled character map is a SentencePiece artefact; NFKC is what it encodes for the
    // common models.
    return [](std::string_view s) { return unicode::nfkc(s); };
  }
  if (type == "Sequence") {
    std::vector<Normalizer> steps;
    // A null entry builds an empty function, which would throw when called, so it is left out.
    // With no steps the text comes back unchanged.
    if (const JSONValue* list = node.find("normalizers"); list && list->isArray())
      for (const auto& item : list->asArray())
        if (auto n = makeNormalizer(item)) steps.push_back(std::move(n));
    return [steps](std::string_view s) {
      std::string cur(s);
      for (const auto& step : steps) cur = step(cur);
      return cur;
    };
  }
  throw TokenizerFileError::unsupported("normalizer " + type);
}

}  // namespace corlith::tok
