/*
 * Fills a two-way table: fromObject checks each id and add then writes both directions.
 */
#include "platform/tokenizer/vocabulary.h"

#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

Vocabulary Vocabulary::fromObject(const JSONValue& vocab) {
  if (!vocab.isObject()) throw TokenizerFileError::malformed("vocab is not an object");
  Vocabulary v;
  v.ids_.reserve(vocab.size());
  for (const auto& [token, id] : vocab.asObject()) {
    // Checked before the cast to int; the cap also keeps id + 1 in add from overflowing.
    if (!id.isInt() || id.asInt() < 0 || id.asInt() > (1 << 30))
      throw TokenizerFileError::malformed("vocab id of " + token);
    v.add(token, static_cast<int>(id.asInt()));
  }
  return v;
}

void Vocabulary::add(std::string token, int id) {
  // Ids may come in any order: id 5 in an empty table grows both vectors to 6, with 0 to 4 marked
  // absent.
  if (static_cast<size_t>(id) >= tokens_.size()) {
    tokens_.resize(id + 1);
    present_.resize(id + 1, false);
  }
  tokens_[id] = token;
  present_[id] = true;
  ids_[std::move(token)] = id;
}

}  // namespace corlith::tok
