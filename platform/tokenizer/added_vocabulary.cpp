/*
 * Finds added tokens in input text and cuts the text into plain pieces and matched tokens. The
 * constructor reads the token list into tokens_, indexes it by id and content, and spells each
 * token into one of two byte tries, chosen by its normalized flag. split walks one trie per call,
 * so raw and normalized tokens are matched in separate passes. The maps and trie nodes hold
 * indexes into tokens_, so its order must not change.
 */
#include "platform/tokenizer/added_vocabulary.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/unicode/unicode.h"

namespace corlith::tok {

namespace {

// A value of another type counts as missing and gives the fallback.
bool flag(const JSONValue& v, const char* key, bool fallback) {
  const JSONValue* f = v.find(key);
  return f && f->isBool() ? f->asBool() : fallback;
}

// Word characters as Unicode regexes define \w: letters, marks, digits, connectors, joiners.
bool isWordChar(char32_t c) {
  if (c < 0x80)
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The zero-width non-joiner and joiner are format characters, which the category switch below
  // would reject.
  if (c == 0x200C || c == 0x200D) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// The scalar ending at byte `end` (exclusive).
char32_t scalarBefore(std::string_view s, size_t end) {
  // Needs end > 0: end - 1 is the last byte of the scalar, from which codePointStart steps back to
  // its first.
  return unicode::decodeUtf8At(s, unicode::codePointStart(s, end - 1)).value;
}

}  // namespace

AddedVocabulary::AddedVocabulary(const JSONValue& addedTokens, const Normalizer& normalizer) {
  if (addedTokens.isNull()) return;
  if (!addedTokens.isArray()) throw TokenizerFileError::malformed("added_tokens is not a list");
  for (const auto& t : addedTokens.asArray()) {
    if (!t["id"].isInt() || !t["content"].isString())
      throw TokenizerFileError::malformed("added token without id or content");
    AddedToken a;
    a.id = static_cast<int>(t["id"].asInt());
    a.content = t["content"].asString();
    a.special = flag(t, "special", false);
    a.singleWord = flag(t, "single_word", false);
    a.lstrip = flag(t, "lstrip", false);
    a.rstrip = flag(t, "rstrip", false);
    // Without the flag, special tokens match raw text and the others match normalized text.
    a.normalized = flag(t, "normalized", !a.special);
    // An empty key would mark the trie's root, which split never tests, so such a token is left
    // out of the lookups too.
    if (a.content.empty()) continue;
    size_t index = tokens_.size();
    // For a repeated id or content the later token wins the lookup, though the earlier one stays
    // in tokens_.
    byId_[a.id] = index;
    byContent_[a.content] = index;
    Trie& trie = a.normalized ? normalized_ : raw_;
    // The pass over normalized text must see the token as the normalizer would write it. If
    // nothing is left of it, the original content is used.
    std::string key = a.normalized && normalizer ? normalizer(a.content) : a.content;
    if (key.empty()) key = a.content;
    a.decoded = key;
    int node = 0;
    for (unsigned char c : key) {
      auto it = trie.nodes[node].next.find(c);
      if (it == trie.nodes[node].next.end()) {
        trie.nodes.push_back({});
        int created = static_cast<int>(trie.nodes.size() - 1);
        // push_back may move the nodes, so the parent is looked up again by index instead of
        // through a kept reference.
        trie.nodes[node].next[c] = created;
        node = created;
      } else {
        node = it->second;
      }
    }
    trie.nodes[node].token = static_cast<int>(index);
    tokens_.push_back(std::move(a));
  }
}

const AddedToken* AddedVocabulary::byId(int id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::byContent(std::string_view content) const {
  auto it = byContent_.find(std::string(content));
  return it == byContent_.end() ? nullptr : &tokens_[it->second];
}

std::vector<Segment> AddedVocabulary::split(std::string_view text, bool normalizedTokens) const {
  const Trie& trie = normalizedTokens ? normalized_ : raw_;
  std::vector<Segment> out;
  // A root without children means this trie has no tokens, so the text stays whole; empty text
  // gives no pieces.
  if (trie.nodes[0].next.empty()) {
    if (!text.empty()) out.push_back({std::string(text), std::nullopt, 0});
    return out;
  }
  // As the reference matches: the leftmost longest token, non-overlapping in the original
  // text; a token whose word constraint fails is passed over whole. Stripping extends a token's
  // span over neighbouring white space without hiding the tokens matched there (a white-space
  // token after an rstrip token is still emitted), and a plain piece starts where the last
  // token's span ended.
  size_t plainStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    int node = 0;
    int bestToken = -1;
    size_t bestEnd = 0;
    // Goes on past a match in search of a longer one. With tokens "ab" and "abcd", the text "abcx"
    // sets bestEnd to 2 at "ab", reaches "abc" without a token and stops at "x", so "ab" is taken.
    for (size_t j = i; j < text.size(); ++j) {
      auto it = trie.nodes[node].next.find(static_cast<unsigned char>(text[j]));
      if (it == trie.nodes[node].next.end()) break;
      node = it->second;
      if (trie.nodes[node].token < 0) continue;
      bestToken = trie.nodes[node].token;
      bestEnd = j + 1;
    }
    if (bestToken < 0) {
      ++i;
      continue;
    }
    const AddedToken& a = tokens_[bestToken];
    const size_t matchStart = i;
    i = bestEnd;
    if (a.singleWord) {
      bool leftOk = matchStart == 0 || !isWordChar(scalarBefore(text, matchStart));
      // nextScalar advances its position, so it works on a copy and bestEnd stays as it was.
      size_t p = bestEnd;
      bool rightOk = p >= text.size() || !isWordChar(nextScalar(text, p));
      // plainStart is not moved, so the rejected token's text joins the next plain piece.
      if (!leftOk || !rightOk) continue;
    }
    size_t start = matchStart, end = bestEnd;
    if (a.lstrip) {
      while (start > 0) {
        size_t b = unicode::codePointStart(text, start - 1);
        if (!isWhitespace(unicode::decodeUtf8At(text, b).value)) break;
        start = b;
      }
      // Keeps the span from reaching back over white space that the previous token has already
      // taken.
      start = std::max(start, plainStart);
    }
    if (a.rstrip) {
      while (end < text.size()) {
        size_t p = end;
        if (!isWhitespace(nextScalar(text, p))) break;
        end = p;
      }
    }
    // In "a <m> b" with "<m>" stripping both sides, the match 2..5 grows to 1..6, giving "a" at 0,
    // the token at 1 and "b" at 6. Nothing is pushed when the token touches or lies inside the
    // previous span.
    if (start > plainStart)
      out.push_back(
          {std::string(text.substr(plainStart, start - plainStart)), std::nullopt, plainStart});
    out.push_back({a.content, a.id, start});
    plainStart = end;
  }
  if (plainStart < text.size())
    out.push_back({std::string(text.substr(plainStart)), std::nullopt, plainStart});
  return out;
}

}  // namespace corlith::tok
