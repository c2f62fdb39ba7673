// The interface every text model class adopts: a LanguageModel with chat conventions, the
// layers adapters may replace, and its message generator; plus the chunked prompt prefill all
// text models share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/input/chat_conventions.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/lora_model.h"
#include "runtime/loading/message_generator.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

class LLMModel : public LanguageModel, public ChatConventionsProviding, public LoRAModel {
 public:
  using LanguageModel::callAsFunction;
  using LanguageModel::prepare;

  // Default: a DefaultMessageGenerator; the tokenizer is not consulted.
  virtual std::shared_ptr<const MessageGenerator> messageGenerator(
      const Tokenizer& tokenizer) const;

  // Runs the prompt through the model in chunks (the prefill's step, 512 by default) and
  // returns the tail left for the first decoding step; a prompt no longer than one step is
  // returned whole without running anything.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;
};

// A text model whose logits are a head on its stack's final hidden states. Both call forms
// come from the two, so the last-position form runs the head on the rows read only (for a
// large vocabulary the head on a 512-token chunk outweighs many layers).
class HeadedTextModel : public LLMModel {
 public:
  using LLMModel::callAsFunction;
  // head(hiddenStates(inputs, cache)).
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override;
  // The head on each row's last `positions` hidden states.
  LMOutput lastPositionLogits(const LMInput::Text& input, const KVCacheList& cache,
                              const std::optional<LMOutput::State>& state,
                              int positions = 1) override;

  // The stack's final hidden states [B, L, hidden] (after its last norm).
  virtual mlx::core::array hiddenStates(const mlx::core::array& inputs,
                                        const KVCacheList& cache) = 0;
  // Logits [B, L, vocabulary] of hidden states [B, L, hidden], row by row.
  virtual mlx::core::array head(const mlx::core::array& hidden) const = 0;
};

}  // namespace corlith
