// A tokenizer read from a model hub "tokenizer.json": added tokens, normalizer,
// pre-tokenizer, model, post-processor and decoder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::tok {

class HubTokenizer {
 public:
  // Throws TokenizerFileError (or JSONError for a file that is not JSON).
  static std::shared_ptr<const HubTokenizer> fromJSON(const JSONValue& spec);
  static std::shared_ptr<const HubTokenizer> fromFile(const std::filesystem::path& path);
  ~HubTokenizer();

  // Added tokens in the text are always recognised; `addSpecialTokens` runs the
  // post-processor (BOS/EOS, CLS/SEP).
  std::vector<int> encode(std::string_view text, bool addSpecialTokens) const;
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const;

  std::optional<int> tokenToId(const std::string& token) const;
  std::optional<std::string> idToToken(int id) const;
  std::optional<std::string> unknownToken() const;
  bool isSpecial(int id) const;

 private:
  HubTokenizer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corlith::tok
