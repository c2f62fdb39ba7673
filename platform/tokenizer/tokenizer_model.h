// The model stage of a tokenizer file: turns one pre-tokenized piece into token ids.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::tok {

class TokenizerModel {
 public:
  virtual ~TokenizerModel() = default;
  virtual void tokenize(const std::string& piece, std::vector<int>& out) const = 0;
  virtual std::optional<int> tokenToId(const std::string& token) const = 0;
  virtual std::optional<std::string> idToToken(int id) const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
};

// Builds the model a tokenizer file's "model" value describes (BPE, WordPiece, Unigram or
// WordLevel). Throws TokenizerFileError for unknown or malformed models.
std::unique_ptr<TokenizerModel> makeTokenizerModel(const JSONValue& spec);

std::unique_ptr<TokenizerModel> makeBPEModel(const JSONValue& spec);
std::unique_ptr<TokenizerModel> makeWordPieceModel(const JSONValue& spec);
std::unique_ptr<TokenizerModel> makeWordLevelModel(const JSONValue& spec);
std::unique_ptr<TokenizerModel> makeUnigramModel(const JSONValue& spec);

}  // namespace corlith::tok
