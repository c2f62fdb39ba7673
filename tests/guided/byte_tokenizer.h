// A byte-level tokenizer for grammar tests: ids 0-255 are the single bytes in byte-level
// spelling, then one end token. Encoding is byte by byte; an optional table maps whole texts
// to chosen ids so jump-forward cases can be staged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fm-executor/guided/grammar_vocab.h"
#include "runtime/loading/tokenizer.h"

namespace corlith::test_guided {

inline std::vector<std::string> byteLevelVocab() {
  std::vector<std::string> vocab = TokenizerVocabExtractor::byteLevelSpelling();
  vocab.push_back("<|end|>");
  return vocab;
}

constexpr int kEndToken = 256;

class ByteTokenizer : public Tokenizer {
 public:
  std::map<std::string, std::vector<int>> encodings;  // whole-text overrides
  std::map<int, std::string> spellings;               // id overrides for decoding

  std::vector<int> encode(const std::string& text, bool) const override {
    if (auto it = encodings.find(text); it != encodings.end()) return it->second;
    std::vector<int> ids;
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
  std::string decode(const std::vector<int>& ids, bool) const override {
    std::string out;
    for (int id : ids) {
      if (auto it = spellings.find(id); it != spellings.end())
        out += it->second;
      else if (id >= 0 && id < 256)
        out += static_cast<char>(id);
    }
    return out;
  }
  std::optional<int> convertTokenToId(const std::string& token) const override {
    auto vocab = byteLevelVocab();
    for (size_t i = 0; i < vocab.size(); ++i)
      if (vocab[i] == token) return static_cast<int>(i);
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(int id) const override {
    if (id < 0 || id > kEndToken) return std::nullopt;
    return byteLevelVocab()[static_cast<size_t>(id)];
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return "<|end|>"; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }
};

}  // namespace corlith::test_guided
