// A small tokenizer for label checks: listed special tokens are single ids (1000 + index),
// every other byte is its own id.
#pragma once

#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith::testing {

// Specials are numbered by their place in the list, so reordering the list changes their ids. The
// lookups from text to id and for the begin, end and unknown tokens have no answer.
class FakeTokenizer : public Tokenizer {
 public:
  // Specials listed in `unnamed` have no token text.
  explicit FakeTokenizer(std::vector<std::string> specials, std::vector<std::string> unnamed = {})
      : specials_(std::move(specials)), unnamed_(std::move(unnamed)) {}

  // At each place the first listed special that fits wins, not the longest: with "<a>" listed
  // before "<a>b", the text "<a>b" gives 1000 and 98. Specials must not be empty, since a match
  // advances by the special's length.
  std::vector<int> encode(const std::string& text, bool) const override {
    std::vector<int> ids;
    for (size_t at = 0; at < text.size();) {
      bool matched = false;
      for (size_t s = 0; s < specials_.size(); ++s) {
        if (text.compare(at, specials_[s].size(), specials_[s]) == 0) {
          ids.push_back(1000 + int(s));
          at += specials_[s].size();
          matched = true;
          break;
        }
      }
      // The cast keeps bytes above 127 from turning into negative ids. A multi-byte UTF-8
      // character becomes several ids.
      if (!matched) ids.push_back(static_cast<unsigned char>(text[at++]));
    }
    return ids;
  }
  // Reverses `encode` unless specials are skipped. Ids from 1000 up index the list directly, so
  // they must belong to a listed special.
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const override {
    std::string out;
    for (int id : ids) {
      if (id >= 1000) {
        if (!skipSpecialTokens) out += specials_[size_t(id - 1000)];
      } else {
        out += char(id);
      }
    }
    return out;
  }
  std::optional<int> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int id) const override {
    if (id < 1000) return std::string(1, char(id));
    const auto& text = specials_[size_t(id - 1000)];
    for (const auto& u : unnamed_) {
      // An unnamed special still encodes and decodes; only its token text is withheld.
      if (u == text) return std::nullopt;
    }
    return text;
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }

 private:
  std::vector<std::string> specials_;
  std::vector<std::string> unnamed_;
};

}  // namespace corlith::testing
