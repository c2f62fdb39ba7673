// Byte-pair encoding: a piece starts as characters and adjacent pairs merge in rank order.
// Merges run on a linked list with a priority queue, so a long piece costs n log n, and the
// result of each piece is cached.
#include <cstdio>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <unordered_map>

#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/tokenizer/tokenizer_model.h"
#include "platform/tokenizer/vocabulary.h"

namespace corlith::tok {

namespace {

// Packs two ids into one map key, a in the high half: (1, 2) gives 4294967298. The casts through
// uint32_t stop a sign extension of b from overwriting a.
uint64_t pairKey(int a, int b) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

std::string optString(const JSONValue& node, const char* key) {
  const JSONValue* v = node.find(key);
  return v && v->isString() ? v->asString() : std::string();
}

// After construction only cache_ changes, and cacheMutex_ guards it.
class BPEModel final : public TokenizerModel {
 public:
  explicit BPEModel(const JSONValue& node) {
    vocab_ = Vocabulary::fromObject(node["vocab"]);
    prefix_ = optString(node, "continuing_subword_prefix");
    suffix_ = optString(node, "end_of_word_suffix");
    if (const JSONValue* u = node.find("unk_token"); u && u->isString()) unk_ = u->asString();
    fuseUnk_ = node["fuse_unk"].isBool() && node["fuse_unk"].asBool();
    byteFallback_ = node["byte_fallback"].isBool() && node["byte_fallback"].asBool();
    ignoreMerges_ = node["ignore_merges"].isBool() && node["ignore_merges"].asBool();
    // Stays empty if the vocabulary lacks the unknown token, although unknownToken still returns
    // its text.
    if (unk_) unkId_ = vocab_.id(*unk_);
    for (int b = 0; b < 256; ++b) {
      char name[8];
      // Byte 10 is looked up as "<0x0A>"; these six characters and the terminator fit the buffer.
      // -1 marks a byte without a token.
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      auto id = vocab_.id(name);
      byteIds_[b] = id ? *id : -1;
    }

    const JSONValue& merges = node["merges"];
    // A null value leaves the merge table empty; any other value that is not a list is rejected.
    if (!merges.isArray() && !merges.isNull()) throw TokenizerFileError::malformed("merges");
    if (merges.isArray()) {
      merges_.reserve(merges.size());
      int rank = 0;
      for (const auto& m : merges.asArray()) {
        std::string a, b;
        if (m.isString()) {
          const std::string& s = m.asString();
          // The search starts at 1 so that the left token has at least one character, even if that
          // is a space. "a b" splits into "a" and "b".
          size_t sp = s.find(' ', 1);
          if (sp == std::string::npos) throw TokenizerFileError::malformed("merge " + s);
          a = s.substr(0, sp);
          b = s.substr(sp + 1);
        } else if (m.isArray() && m.size() == 2 && m[0].isString() && m[1].isString()) {
          a = m[0].asString();
          b = m[1].asString();
        } else {
          throw TokenizerFileError::malformed("merge entry");
        }
        auto ia = vocab_.id(a), ib = vocab_.id(b);
        // The right token loses its continuation prefix when joined: with prefix "##", "un" and
        // "##able" give "unable".
        std::string joined = a + (prefix_.empty() || b.compare(0, prefix_.size(), prefix_) != 0
                                      ? b
                                      : b.substr(prefix_.size()));
        auto ij = vocab_.id(joined);
        if (!ia || !ib || !ij)
          throw TokenizerFileError::malformed("merge of tokens outside the vocabulary: " + a + " " +
                                              b);
        // A lower rank merges earlier. A repeated pair keeps its first rank, since emplace does
        // not overwrite.
        merges_.emplace(pairKey(*ia, *ib), std::make_pair(rank++, *ij));
      }
    }
  }

  void tokenize(const std::string& piece, std::vector<int>& out) const override {
    if (piece.empty()) return;
    {
      // The shared lock covers just the lookup, so other threads can read the cache while a piece
      // is being merged.
      std::shared_lock lock(cacheMutex_);
      auto it = cache_.find(piece);
      if (it != cache_.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return;
      }
    }
    std::vector<int> ids = encodeWord(piece);
    out.insert(out.end(), ids.begin(), ids.end());
    // Longer pieces are encoded anew each time, which bounds the size of a cache entry.
    if (piece.size() < 256) {
      std::unique_lock lock(cacheMutex_);
      // A full cache is emptied as a whole; no order of use is tracked. If another thread stored
      // the same piece meanwhile, emplace keeps that entry.
      if (cache_.size() >= kCacheCapacity) cache_.clear();
      cache_.emplace(piece, std::move(ids));
    }
  }

  std::optional<int> tokenToId(const std::string& token) const override { return vocab_.id(token); }
  std::optional<std::string> idToToken(int id) const override {
    if (const std::string* t = vocab_.token(id)) return *t;
    return std::nullopt;
  }
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  static constexpr size_t kCacheCapacity = 100'000;

  // List node stored in a vector; prev and next are indexes into it, with -1 for no neighbour.
  struct Symbol {
    int id;
    int prev;
    int next;
    bool unk;
  };

  std::vector<int> encodeWord(const std::string& word) const {
    // A piece that is itself a token is returned whole; otherwise the normal merging still runs.
    if (ignoreMerges_) {
      std::string whole = word;
      if (auto id = vocab_.id(whole)) return {*id};
    }
    std::vector<Symbol> syms;
    auto bounds = scalarBoundaries(word);
    size_t nChars = bounds.size() - 1;
    std::string buf;
    for (size_t i = 0; i < nChars; ++i) {
      buf.clear();
      // With prefix "##" and suffix "</w>", "abc" is looked up as "a", "##b" and "##c</w>".
      if (i > 0) buf += prefix_;
      buf.append(word, bounds[i], bounds[i + 1] - bounds[i]);
      if (i + 1 == nChars) buf += suffix_;
      if (auto id = vocab_.id(buf)) {
        syms.push_back({*id, 0, 0, false});
        continue;
      }
      // All or nothing per character: if one of its bytes has no token, the character goes on to
      // the unknown token.
      if (byteFallback_) {
        bool all = true;
        for (size_t b = bounds[i]; b < bounds[i + 1]; ++b)
          if (byteIds_[static_cast<unsigned char>(word[b])] < 0) all = false;
        if (all) {
          for (size_t b = bounds[i]; b < bounds[i + 1]; ++b)
            syms.push_back({byteIds_[static_cast<unsigned char>(word[b])], 0, 0, false});
          continue;
        }
      }
      // With fuseUnk_, neighbouring unknown characters share one symbol. Without an unknown id the
      // character yields no symbol.
      if (unkId_) {
        if (fuseUnk_ && !syms.empty() && syms.back().unk) continue;
        syms.push_back({*unkId_, 0, 0, true});
      }
    }
    int n = static_cast<int>(syms.size());
    for (int i = 0; i < n; ++i) {
      syms[i].prev = i - 1;
      syms[i].next = i + 1 < n ? i + 1 : -1;
    }

    // Keeps the two ids seen when it was queued, so that a later change of either symbol shows.
    // Lowest rank comes out first, and the leftmost position among equals.
    struct Candidate {
      int rank;
      int pos;
      int left;
      int right;
      int merged;
      bool operator>(const Candidate& o) const {
        return rank != o.rank ? rank > o.rank : pos > o.pos;
      }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int pos) {
      if (pos < 0) return;
      int nx = syms[pos].next;
      if (nx < 0) return;
      auto it = merges_.find(pairKey(syms[pos].id, syms[nx].id));
      if (it == merges_.end()) return;
      queue.push({it->second.first, pos, syms[pos].id, syms[nx].id, it->second.second});
    };
    for (int i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
      Candidate c = queue.top();
      queue.pop();
      Symbol& left = syms[c.pos];
      // Outdated candidates stay in the queue and are dropped here. For "aaa" with a merge of "a"
      // and "a", position 0 merges first and the candidate at position 1 then finds its symbol
      // removed.
      if (left.id != c.left || left.next < 0) continue;  // merged away or changed
      Symbol& right = syms[left.next];
      if (right.id != c.right) continue;
      left.id = c.merged;
      left.unk = false;
      int removed = left.next;
      left.next = right.next;
      if (right.next >= 0) syms[right.next].prev = c.pos;
      // The id -1 makes queued candidates that start at the removed symbol fail the check above.
      syms[removed].id = -1;
      syms[removed].next = -1;
      // Only the pairs on either side of the merged symbol are new, so only these are queued.
      consider(left.prev);
      consider(c.pos);
    }
    std::vector<int> ids;
    // The right symbol is always folded into the left one, so index 0 survives and can start the
    // walk.
    for (int i = n > 0 ? 0 : -1; i >= 0; i = syms[i].next) ids.push_back(syms[i].id);
    return ids;
  }

  Vocabulary vocab_;
  // Pair key to (rank, id of the merged token).
  std::unordered_map<uint64_t, std::pair<int, int>> merges_;
  std::string prefix_, suffix_;
  std::optional<std::string> unk_;
  std::optional<int> unkId_;
  bool fuseUnk_ = false, byteFallback_ = false, ignoreMerges_ = false;
  int byteIds_[256];
  mutable std::shared_mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::vector<int>> cache_;
};

}  // namespace

std::unique_ptr<TokenizerModel> makeBPEModel(const JSONValue& node) {
  return std::make_unique<BPEModel>(node);
}

}  // namespace corlith::tok
