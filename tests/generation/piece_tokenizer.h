// A tokenizer over a fixed list of text pieces (id = index) plus raw bytes (id 1000 + byte), so
// tests can split a character across tokens. Encoding matches the longest piece first.
#pragma once

#include <string>
#include <vector>

#include "platform/unicode/unicode.h"
#include "runtime/loading/tokenizer.h"

namespace corlith::test_generation {

// Piece ids run from 0 to pieces_.size() - 1 and byte ids from 1000 to 1255, so the two ranges
// stay apart only while the list holds at most 1000 pieces.
class PieceTokenizer : public Tokenizer {
 public:
  explicit PieceTokenizer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  // Greedy: at each position the longest piece that matches there wins. With pieces "\n" and
  // "\n\n", the text "\n\n" gives one id. The strict comparison lets the lower index win between
  // equal pieces and keeps an empty piece from ever matching, so i moves forward on each pass.
  std::vector<int> encode(const std::string& text, bool) const override {
    std::vector<int> ids;
    size_t i = 0;
    while (i < text.size()) {
      int best = -1;
      size_t bestLength = 0;
      for (size_t p = 0; p < pieces_.size(); ++p)
        if (pieces_[p].size() > bestLength && text.compare(i, pieces_[p].size(), pieces_[p]) == 0)
          best = static_cast<int>(p), bestLength = pieces_[p].size();
      if (best < 0) {
        // The cast keeps bytes above 0x7F positive: 0xC3 becomes 1195, where a signed char would
        // give an id below 1000.
        ids.push_back(1000 + static_cast<unsigned char>(text[i]));
        ++i;
      } else {
        ids.push_back(best);
        i += bestLength;
      }
    }
    return ids;
  }
  // Joins the bytes of all ids before the repair, so 1195 and 1169 decoded together give "é". An
  // id below 1000 without a piece throws std::out_of_range.
  std::string decode(const std::vector<int>& ids, bool) const override {
    std::string bytes;
    for (int id : ids)
      bytes += id >= 1000 ? std::string(1, static_cast<char>(id - 1000)) : pieces_.at(id);
    return unicode::repairUtf8(bytes);
  }
  // Knows whole pieces only; a byte token has no name here or in convertIdToToken.
  std::optional<int> convertTokenToId(const std::string& token) const override {
    for (size_t p = 0; p < pieces_.size(); ++p)
      if (pieces_[p] == token) return static_cast<int>(p);
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(int id) const override {
    return id >= 0 && id < static_cast<int>(pieces_.size())
               ? std::optional<std::string>(pieces_[id])
               : std::nullopt;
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
  std::vector<std::string> pieces_;
};

}  // namespace corlith::test_generation
