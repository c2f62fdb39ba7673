// Unigram: the segmentation of highest total score (Viterbi over byte positions).
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/tokenizer/tokenizer_model.h"
#include "platform/tokenizer/vocabulary.h"

namespace corlith::tok {

namespace {

class UnigramModel final : public TokenizerModel {
 public:
  explicit UnigramModel(const JSONValue& spec) {
    const JSONValue& v = spec["vocab"];
    if (!v.isArray()) throw TokenizerFileError::malformed("unigram vocab is not a list");
    int id = 0;
    minScore_ = std::numeric_limits<double>::max();
    for (const auto& entry : v.asArray()) {
      if (!entry.isArray() || entry.size() != 2 || !entry[0].isString() || !entry[1].isNumber())
        throw TokenizerFileError::malformed("unigram vocab entry");
      const std::string& piece = entry[0].asString();
      double score = entry[1].asDouble();
      vocab_.add(piece, id);
      scores_.push_back(score);
      maxLen_ = std::max(maxLen_, piece.size());
      minScore_ = std::min(minScore_, score);
      ++id;
    }
    if (spec["unk_id"].isInt()) unkId_ = static_cast<int>(spec["unk_id"].asInt());
    byteFallback_ = spec["byte_fallback"].isBool() && spec["byte_fallback"].asBool();
  }

  void tokenize(const std::string& piece, std::vector<int>& out) const override {
    size_t n = piece.size();
    const double unkScore = minScore_ - 10.0;
    struct Node {
      double score = -std::numeric_limits<double>::infinity();
      size_t start = 0;
      int id = -1;
    };
    std::vector<Node> best(n + 1);
    best[0].score = 0;
    auto bounds = scalarBoundaries(piece);
    for (size_t bi = 0; bi + 1 < bounds.size(); ++bi) {
      size_t s = bounds[bi];
      if (best[s].score == -std::numeric_limits<double>::infinity()) continue;
      bool singleChar = false;
      for (size_t ei = bi + 1; ei < bounds.size() && bounds[ei] - s <= maxLen_; ++ei) {
        size_t e = bounds[ei];
        auto id = vocab_.id(std::string_view(piece).substr(s, e - s));
        if (!id) continue;
        if (ei == bi + 1) singleChar = true;
        double sc = best[s].score + scores_[*id];
        if (sc > best[e].score) best[e] = {sc, s, *id};
      }
      if (!singleChar) {
        size_t e = bounds[bi + 1];
        double sc = best[s].score + unkScore;
        if (sc > best[e].score) best[e] = {sc, s, -1};
      }
    }
    // Back from the end; unknown runs are fused.
    std::vector<std::pair<size_t, int>> rev;  // (start, id)
    for (size_t e = n; e > 0;) {
      const Node& nd = best[e];
      rev.emplace_back(nd.start, nd.id);
      e = nd.start;
    }
    std::vector<std::pair<std::pair<size_t, size_t>, int>> segs;  // ((b, e), id)
    size_t end = n;
    for (auto& [s, id] : rev) {
      if (id < 0 && !segs.empty() && segs.back().second < 0) {
        segs.back().first.first = s;
      } else {
        segs.push_back({{s, end}, id});
      }
      end = s;
    }
    for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
      if (it->second >= 0) {
        out.push_back(it->second);
        continue;
      }
      if (byteFallback_) {
        std::vector<int> bytes;
        bool all = true;
        for (size_t b = it->first.first; b < it->first.second; ++b) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(piece[b]));
          auto bid = vocab_.id(name);
          if (!bid) {
            all = false;
            break;
          }
          bytes.push_back(*bid);
        }
        if (all) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (unkId_) out.push_back(*unkId_);
    }
  }

  std::optional<int> tokenToId(const std::string& token) const override { return vocab_.id(token); }
  std::optional<std::string> idToToken(int id) const override {
    if (const std::string* t = vocab_.token(id)) return *t;
    return std::nullopt;
  }
  std::optional<std::string> unknownToken() const override {
    if (unkId_)
      if (const std::string* t = vocab_.token(*unkId_)) return *t;
    return std::nullopt;
  }

 private:
  Vocabulary vocab_;
  std::vector<double> scores_;
  size_t maxLen_ = 0;
  double minScore_ = 0;
  std::optional<int> unkId_;
  bool byteFallback_ = false;
};

}  // namespace

std::unique_ptr<TokenizerModel> makeUnigramModel(const JSONValue& spec) {
  return std::make_unique<UnigramModel>(spec);
}

}  // namespace corlith::tok
