// WordPiece: greedy longest match from the left, continuations carrying a prefix; a word with
// any part outside the vocabulary becomes the unknown token.
#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/tokenizer/tokenizer_model.h"
#include "platform/tokenizer/vocabulary.h"

namespace corlith::tok {

namespace {

class WordPieceModel final : public TokenizerModel {
 public:
  explicit WordPieceModel(const JSONValue& spec) {
    vocab_ = Vocabulary::fromObject(spec["vocab"]);
    // Unlike the prefix and the length limit, this default has an effect only if the vocabulary
    // contains it; otherwise unknown words add no id.
    unk_ = spec["unk_token"].isString() ? spec["unk_token"].asString() : "[UNK]";
    prefix_ = spec["continuing_subword_prefix"].isString()
                  ? spec["continuing_subword_prefix"].asString()
                  : "##";
    if (spec["max_input_chars_per_word"].isInt())
      maxChars_ = static_cast<size_t>(spec["max_input_chars_per_word"].asInt());
  }

  void tokenize(const std::string& piece, std::vector<int>& out) const override {
    // Matching steps over character boundaries, so n and maxChars_ count characters, not bytes,
    // and no candidate cuts a character in two.
    auto bounds = scalarBoundaries(piece);
    size_t n = bounds.size() - 1;
    auto unk = [&] {
      if (auto id = vocab_.id(unk_)) out.push_back(*id);
    };
    if (n > maxChars_) return unk();
    // Ids are gathered here first, so a word that fails halfway leaves none of its parts in out.
    std::vector<int> ids;
    size_t start = 0;
    std::string buf;
    while (start < n) {
      size_t end = n;
      std::optional<int> found;
      // Tries the longest rest first and shortens it by one character. With "un" and "##able" in
      // the vocabulary, "unable" first matches at end 2 and then as "##able" from 2 to 6.
      while (end > start) {
        buf.clear();
        if (start > 0) buf += prefix_;
        buf.append(piece, bounds[start], bounds[end] - bounds[start]);
        if ((found = vocab_.id(buf))) break;
        --end;
      }
      // There is no backtracking: a shorter earlier match that would let the rest succeed is not
      // tried.
      if (!found) return unk();
      ids.push_back(*found);
      start = end;
    }
    out.insert(out.end(), ids.begin(), ids.end());
  }

  std::optional<int> tokenToId(const std::string& token) const override { return vocab_.id(token); }
  std::optional<std::string> idToToken(int id) const override {
    if (const std::string* t = vocab_.token(id)) return *t;
    return std::nullopt;
  }
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  Vocabulary vocab_;
  std::string unk_, prefix_;
  size_t maxChars_ = 100;
};

// Looks up whole pieces without splitting them; the unknown id is used only if both the token and
// its vocabulary entry exist.
class WordLevelModel final : public TokenizerModel {
 public:
  explicit WordLevelModel(const JSONValue& spec) {
    vocab_ = Vocabulary::fromObject(spec["vocab"]);
    if (spec["unk_token"].isString()) unk_ = spec["unk_token"].asString();
  }
  void tokenize(const std::string& piece, std::vector<int>& out) const override {
    if (auto id = vocab_.id(piece)) {
      out.push_back(*id);
    } else if (unk_) {
      if (auto u = vocab_.id(*unk_)) out.push_back(*u);
    }
  }
  std::optional<int> tokenToId(const std::string& token) const override { return vocab_.id(token); }
  std::optional<std::string> idToToken(int id) const override {
    if (const std::string* t = vocab_.token(id)) return *t;
    return std::nullopt;
  }
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  Vocabulary vocab_;
  std::optional<std::string> unk_;
};

}  // namespace

std::unique_ptr<TokenizerModel> makeWordPieceModel(const JSONValue& spec) {
  return std::make_unique<WordPieceModel>(spec);
}
std::unique_ptr<TokenizerModel> makeWordLevelModel(const JSONValue& spec) {
  return std::make_unique<WordLevelModel>(spec);
}

// Chooses the model by its type name and otherwise throws, so a caller gets a model or an
// exception.
std::unique_ptr<TokenizerModel> makeTokenizerModel(const JSONValue& spec) {
  if (!spec.isObject()) throw TokenizerFileError::malformed("model is not an object");
  std::string type = spec["type"].isString() ? spec["type"].asString() : "";
  // The order of the tests matters: merges decides first, whatever other keys are there, and a
  // vocabulary given as a list is taken for Unigram before the prefix key is looked at.
  if (type.empty()) {
    // Older files leave the type out; the keys tell.
    if (spec.find("merges")) type = "BPE";
    else if (spec["vocab"].isArray()) type = "Unigram";
    else if (spec.find("continuing_subword_prefix")) type = "WordPiece";
    else type = "WordLevel";
  }
  // Names are compared exactly, including case, so "bpe" ends in the unsupported error.
  if (type == "BPE") return makeBPEModel(spec);
  if (type == "WordPiece") return makeWordPieceModel(spec);
  if (type == "WordLevel") return makeWordLevelModel(spec);
  if (type == "Unigram") return makeUnigramModel(spec);
  throw TokenizerFileError::unsupported("model " + type);
}

}  // namespace corlith::tok
