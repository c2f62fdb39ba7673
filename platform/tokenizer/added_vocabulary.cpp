#include "platform/tokenizer/added_vocabulary.h"

#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

namespace {

bool flag(const JSONValue& v, const char* key, bool fallback) {
  const JSONValue* f = v.find(key);
  return f && f->isBool() ? f->asBool() : fallback;
}

bool isWordChar(char32_t c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return !isWhitespace(c) && !isPunctuation(c);
}

// The scalar ending at byte `end` (exclusive).
char32_t scalarBefore(std::string_view s, size_t end) {
  size_t b = end;
  do {
    --b;
  } while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80);
  size_t p = b;
  return nextScalar(s, p);
}

}  // namespace

AddedVocabulary::AddedVocabulary(const JSONValue& addedTokens) {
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
    a.normalized = flag(t, "normalized", !a.special);
    if (a.content.empty()) continue;
    size_t index = tokens_.size();
    byId_[a.id] = index;
    byContent_[a.content] = index;
    Trie& trie = a.normalized ? normalized_ : raw_;
    int node = 0;
    for (unsigned char c : a.content) {
      auto it = trie.nodes[node].next.find(c);
      if (it == trie.nodes[node].next.end()) {
        trie.nodes.push_back({});
        int created = static_cast<int>(trie.nodes.size() - 1);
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
  if (trie.nodes[0].next.empty()) {
    if (!text.empty()) out.push_back({std::string(text), std::nullopt, 0});
    return out;
  }
  size_t plainStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Longest token starting at i that satisfies its word constraint.
    int node = 0;
    int bestToken = -1;
    size_t bestEnd = 0;
    for (size_t j = i; j < text.size(); ++j) {
      auto it = trie.nodes[node].next.find(static_cast<unsigned char>(text[j]));
      if (it == trie.nodes[node].next.end()) break;
      node = it->second;
      int tk = trie.nodes[node].token;
      if (tk < 0) continue;
      const AddedToken& a = tokens_[tk];
      if (a.singleWord) {
        bool leftOk = i == 0 || !isWordChar(scalarBefore(text, i));
        size_t p = j + 1;
        bool rightOk = p >= text.size() || !isWordChar(nextScalar(text, p));
        if (!leftOk || !rightOk) continue;
      }
      bestToken = tk;
      bestEnd = j + 1;
    }
    if (bestToken < 0) {
      ++i;
      continue;
    }
    const AddedToken& a = tokens_[bestToken];
    size_t start = i, end = bestEnd;
    if (a.lstrip) {
      while (start > plainStart) {
        size_t b = start;
        do {
          --b;
        } while (b > plainStart && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80);
        size_t p = b;
        if (!isWhitespace(nextScalar(text, p))) break;
        start = b;
      }
    }
    if (a.rstrip) {
      while (end < text.size()) {
        size_t p = end;
        if (!isWhitespace(nextScalar(text, p))) break;
        end = p;
      }
    }
    if (start > plainStart)
      out.push_back({std::string(text.substr(plainStart, start - plainStart)), std::nullopt,
                     plainStart});
    out.push_back({a.content, a.id, start});
    plainStart = i = end;
  }
  if (plainStart < text.size())
    out.push_back({std::string(text.substr(plainStart)), std::nullopt, plainStart});
  return out;
}

}  // namespace corlith::tok
