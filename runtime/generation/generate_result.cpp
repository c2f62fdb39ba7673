/*
 * Derives the prompt ids, prompt length and printable summary from a finished blocking generation.
 */
#include "runtime/generation/generate_result.h"

#include <mlx/mlx.h>

#include "runtime/generation/generation_events.h"

namespace corlith {

namespace mx = mlx::core;

std::vector<int> GenerateResult::promptTokens() const {
  mx::array flat = mx::astype(mx::flatten(inputText.tokens), mx::int32);
  // MLX arrays are lazy, so the data pointer may be read only after evaluation. The ids are then
  // copied out, because the pointer is valid only while flat lives.
  mx::eval(flat);
  const int32_t* data = flat.data<int32_t>();
  return std::vector<int>(data, data + flat.size());
}

int64_t GenerateResult::promptTokenCount() const {
  return static_cast<int64_t>(inputText.tokens.size());
}

std::string GenerateResult::summary() const {
  // The same two lines as a completion record without a reused cache.
  GenerateCompletionInfo info;
  // The cached count stays at its default of 0, which is what suppresses the cache line.
  info.promptTokenCount = promptTokenCount();
  info.generationTokenCount = generationTokenCount();
  info.promptTime = promptTime;
  info.generateTime = generateTime;
  return info.summary();
}

}  // namespace corlith
