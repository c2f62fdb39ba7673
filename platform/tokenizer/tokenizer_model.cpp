/*
 * Picks the builder for a model node by its type name and hands it the whole node.
 */
#include "platform/tokenizer/tokenizer_model.h"

#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

std::unique_ptr<TokenizerModel> makeTokenizerModel(const JSONValue& node) {
  if (!node.isObject()) throw TokenizerFileError::malformed("model is not an object");
  // A type that isn't a string counts as left out and is inferred from the keys.
  std::string type = node["type"].isString() ? node["type"].asString() : "";
  // Order matters: a node with an object vocab and neither merges nor a subword prefix ends as
  // WordLevel, so that guess stays last.
  if (type.empty()) {
    // Older files leave the type out; the keys tell.
    if (node.find("merges"))
      type = "BPE";
    else if (node["vocab"].isArray())
      type = "Unigram";
    else if (node.find("continuing_subword_prefix"))
      type = "WordPiece";
    else
      type = "WordLevel";
  }
  if (type == "BPE") return makeBPEModel(node);
  if (type == "WordPiece") return makeWordPieceModel(node);
  if (type == "WordLevel") return makeWordLevelModel(node);
  if (type == "Unigram") return makeUnigramModel(node);
  throw TokenizerFileError::unsupported("model " + type);
}

}  // namespace corlith::tok
