/*
 * Looks up the ids of the end-of-sequence and unknown tokens by their text, absent when either
 * step finds nothing.
 */
#include "runtime/loading/tokenizer.h"

namespace corlith {

std::optional<int> Tokenizer::eosTokenId() const {
  auto token = eosToken();
  if (!token) return std::nullopt;
  return convertTokenToId(*token);
}

std::optional<int> Tokenizer::unknownTokenId() const {
  auto token = unknownToken();
  if (!token) return std::nullopt;
  return convertTokenToId(*token);
}

}  // namespace corlith
