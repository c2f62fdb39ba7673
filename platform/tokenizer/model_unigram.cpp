// Unigram: the segmentation of highest total score (Viterbi over byte positions), with the
// pieces that start at a position found by narrowing a byte-sorted list of them.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/tokenizer/tokenizer_model.h"
#include "platform/tokenizer/vocabulary.h"

namespace corlith::tok {

namespace {

// A token's id is its position in the vocabulary list, and scores_ is indexed by that id.
class UnigramModel final : public TokenizerModel {
 public:
  explicit UnigramModel(const JSONValue& node) {
    const JSONValue& v = node["vocab"];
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
      // The lowest score is kept because tokenize derives the cost of an unknown character from
      // it.
      minScore_ = std::min(minScore_, score);
      ++id;
    }
    if (node["unk_id"].isInt()) unkId_ = static_cast<int>(node["unk_id"].asInt());
    byteFallback_ = node["byte_fallback"].isBool() && node["byte_fallback"].asBool();
    // Pieces in byte order, each text once with the id the vocabulary gives it.
    std::vector<int> order(v.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    auto text = [&](int i) -> const std::string& {
      return v[static_cast<size_t>(i)][0].asString();
    };
    // Sorts indexes, not strings. std::string compares chars as unsigned bytes, the same order the
    // narrowing in tokenize relies on.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return text(a) < text(b); });
    for (int i : order) {
      // Equal texts are neighbours after the sort, so a look at the last entry is enough to drop
      // repeats.
      if (!sorted_.empty() && sorted_.back().text == text(i)) continue;
      sorted_.push_back({text(i), *vocab_.id(text(i))});
    }
  }

  void tokenize(const std::string& piece, std::vector<int>& out) const override {
    size_t n = piece.size();
    // An unknown character scores 10 below the worst piece: with a minimum of -12.5 it gets -22.5.
    const double unkScore = minScore_ - 10.0;
    // The best path that ends at one byte position: its total score, where its last piece starts
    // and that piece's id, or -1 for unknown.
    struct Node {
      double score = -std::numeric_limits<double>::infinity();
      size_t start = 0;
      int id = -1;
    };
    std::vector<Node> best(n + 1);
    best[0].score = 0;
    auto bounds = scalarBoundaries(piece);
    // Used to refuse pieces that would end inside a multi-byte character.
    std::vector<bool> boundary(n + 1, false);
    for (size_t b : bounds) boundary[b] = true;
    for (size_t bi = 0; bi + 1 < bounds.size(); ++bi) {
      size_t s = bounds[bi];
      if (best[s].score == -std::numeric_limits<double>::infinity()) continue;
      bool singleChar = false;
      // The pieces that start here, shortest first: the range of pieces sharing the first d
      // bytes narrows byte by byte, and ends at once where no piece goes on.
      size_t lo = 0, hi = sorted_.size();
      // With pieces "a", "ab", "b" and text "abc", the first byte leaves "a" and "ab", the second
      // leaves "ab", and the third leaves nothing and ends the loop.
      for (size_t d = 0; s + d < n && lo < hi; ++d) {
        const int c = static_cast<unsigned char>(piece[s + d]);
        // A piece that has already ended counts as -1, below every byte, which matches its place
        // before longer pieces in the sort.
        auto byteAt = [d](const Piece& p) {
          return d < p.text.size() ? static_cast<unsigned char>(p.text[d]) : -1;
        };
        lo = static_cast<size_t>(
            std::partition_point(sorted_.begin() + lo, sorted_.begin() + hi,
                                 [&](const Piece& p) { return byteAt(p) < c; }) -
            sorted_.begin());
        hi = static_cast<size_t>(
            std::partition_point(sorted_.begin() + lo, sorted_.begin() + hi,
                                 [&](const Piece& p) { return byteAt(p) == c; }) -
            sorted_.begin());
        // The piece equal to the first d + 1 bytes, if there is one, sorts first in the range, so
        // only the entry at lo needs a look.
        if (lo == hi || sorted_[lo].text.size() != d + 1) continue;
        size_t e = s + d + 1;
        if (!boundary[e]) continue;
        int id = sorted_[lo].id;
        if (e == bounds[bi + 1]) singleChar = true;
        double sc = best[s].score + scores_[id];
        // The strict comparison keeps the path found first on a tie, which is the one whose last
        // piece starts earlier.
        if (sc > best[e].score) best[e] = {sc, s, id};
      }
      // The unknown step is offered only if no piece covers exactly this character. It keeps the
      // next boundary reachable, so a path to the end exists.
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
      // rev runs from right to left, so fusing moves the start of the last segment back: unknown
      // [3, 4) and then [2, 3) become [2, 4).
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
      // Applies to the whole fused run: a single byte without a token sends all of it to the
      // unknown id.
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
      // One id stands for the entire run; without an unknown id the run adds nothing.
      if (unkId_) out.push_back(*unkId_);
    }
  }

  std::optional<int> tokenToId(const std::string& token) const override { return vocab_.id(token); }
  std::optional<std::string> idToToken(int id) const override {
    if (const std::string* t = vocab_.token(id)) return *t;
    return std::nullopt;
  }
  std::optional<std::string> unknownToken() const override {
    // The file gives the unknown token as an id, so its text comes from the vocabulary.
    if (unkId_)
      if (const std::string* t = vocab_.token(*unkId_)) return *t;
    return std::nullopt;
  }

 private:
  struct Piece {
    std::string text;
    int id;
  };
  Vocabulary vocab_;
  // Ascending by bytes without repeats; the binary searches in tokenize depend on both.
  std::vector<Piece> sorted_;
  std::vector<double> scores_;
  double minScore_ = 0;
  std::optional<int> unkId_;
  bool byteFallback_ = false;
};

}  // namespace

std::unique_ptr<TokenizerModel> makeUnigramModel(const JSONValue& node) {
  return std::make_unique<UnigramModel>(node);
}

}  // namespace corlith::tok
