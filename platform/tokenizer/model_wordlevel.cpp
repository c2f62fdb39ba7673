// WordLevel: each piece is one vocabulary entry, or the unknown token.
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/tokenizer/tokenizer_model.h"
#include "platform/tokenizer/vocabulary.h"

namespace corlith::tok {

namespace {

class WordLevelModel final : public TokenizerModel {
 public:
  explicit WordLevelModel(const JSONValue& spec) {
    vocab_ = Vocabulary::fromObject(spec["vocab"]);
    // Without a string here unk_ stays empty, and pieces outside the vocabulary add no id.
    if (spec["unk_token"].isString()) unk_ = spec["unk_token"].asString();
  }
  void tokenize(const std::string& piece, std::vector<int>& out) const override {
    // The piece must match an entry as a whole; nothing is split. With "hi" as 4 and the unknown
    // token as 0, "hi" gives 4 and "hi!" gives 0.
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
  // Returns the configured text even if the vocabulary has no id for it.
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  Vocabulary vocab_;
  std::optional<std::string> unk_;
};

}  // namespace

std::unique_ptr<TokenizerModel> makeWordLevelModel(const JSONValue& spec) {
  return std::make_unique<WordLevelModel>(spec);
}

}  // namespace corlith::tok
