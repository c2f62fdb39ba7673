// Blocking generation on the caller's thread: drive a token iterator until an end-of-sequence
// or unknown token, its limit, or the callback's `stop`; then decode what was accepted.
//
//   auto result = generate(input, parameters, context, [](const std::vector<int>& tokens) {
//     return tokens.size() < 100 ? GenerateDisposition::more : GenerateDisposition::stop;
//   });
//
// MLX work happens on the calling thread, so the model and the input must be usable there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/generate_result.h"
#include "runtime/generation/generation_events.h"
#include "runtime/generation/token_iterator_protocol.h"
#include "runtime/loading/lm_input.h"

namespace corlith {

class LanguageModel;
class ModelConfiguration;
class Tokenizer;
struct ModelContext;

// Called once per accepted token: with every accepted token so far, or with the newest one.
using GenerateTokensCallback = std::function<GenerateDisposition(const std::vector<int>&)>;
using GenerateTokenCallback = std::function<GenerateDisposition(int)>;

struct SynchronousGenerationLoopResult {
  std::vector<int> generatedTokenIds;
  double promptTime = 0;  // loop start to the first token
  double generateTime = 0;
  double promptPrefillTime = 0;
  GenerateStopReason stopReason = GenerateStopReason::stop;
};

// Stop and unknown tokens never reach the callback or the accepted list. The iterator is
// advanced in place (its caches are the caller's).
SynchronousGenerationLoopResult runSynchronousGenerationLoop(
    const ModelConfiguration& configuration, const Tokenizer& tokenizer,
    TokenIteratorProtocol& iterator, const GenerateTokensCallback& didGenerate);
SynchronousGenerationLoopResult runSynchronousGenerationLoop(
    const ModelConfiguration& configuration, const Tokenizer& tokenizer,
    TokenIteratorProtocol& iterator, const GenerateTokenCallback& didGenerate);

// From prompt ids with fresh caches. The stop set is the tokenizer's end token plus the
// `extraEOSTokens` it knows.
GenerateResult generate(const std::vector<int>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model,
                        std::shared_ptr<const Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const GenerateTokensCallback& didGenerate);

// From an input with fresh caches made by the context's model. Iterator construction errors
// are thrown before the first callback.
GenerateResult generate(const LMInput& input, const GenerateParameters& parameters,
                        const ModelContext& context, const GenerateTokensCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                const ModelContext& context,
                                const GenerateTokenCallback& didGenerate);

// Over the caller's iterator, which has already prefilled `input`.
GenerateResult generate(const LMInput& input, const ModelContext& context,
                        TokenIteratorProtocol& iterator, const GenerateTokensCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context,
                                TokenIteratorProtocol& iterator,
                                const GenerateTokenCallback& didGenerate);

}  // namespace corlith
