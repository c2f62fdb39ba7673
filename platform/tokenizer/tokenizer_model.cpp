#include "platform/tokenizer/tokenizer_model.h"

#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

std::unique_ptr<TokenizerModel> makeTokenizerModel(const JSONValue& spec) {
  if (!spec.isObject()) throw TokenizerFileError::malformed("model is not an object");
  std::string type = spec["type"].isString() ? spec["type"].asString() : "";
  if (type.empty()) {
    // Older files leave the type out; the keys tell.
    if (spec.find("merges")) type = "BPE";
    else if (spec["vocab"].isArray()) type = "Unigram";
    else if (spec.find("continuing_subword_prefix")) type = "WordPiece";
    else type = "WordLevel";
  }
  if (type == "BPE") return makeBPEModel(spec);
  if (type == "WordPiece") return makeWordPieceModel(spec);
  if (type == "WordLevel") return makeWordLevelModel(spec);
  if (type == "Unigram") return makeUnigramModel(spec);
  throw TokenizerFileError::unsupported("model " + type);
}

}  // namespace corlith::tok
