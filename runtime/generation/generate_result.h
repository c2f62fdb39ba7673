// The answer of a blocking generation: the prompt, the generated ids and their text, timings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/loading/lm_input.h"

namespace corlith {

struct GenerateResult {
  LMInput::Text inputText;
  std::vector<int> tokenIds;  // stop tokens excluded
  std::string output;         // tokenIds decoded, special tokens kept
  double promptTime = 0;      // prefill plus the wait for the first token
  double generateTime = 0;    // first token to the end of the loop

  GenerateResult(LMInput::Text inputText, std::vector<int> tokenIds, std::string output,
                 double promptTime, double generateTime)
      : inputText(std::move(inputText)),
        tokenIds(std::move(tokenIds)),
        output(std::move(output)),
        promptTime(promptTime),
        generateTime(generateTime) {}

  std::vector<int> promptTokens() const;
  std::vector<int> promptTokenIds() const { return promptTokens(); }
  const std::vector<int>& tokens() const { return tokenIds; }
  int64_t promptTokenCount() const;
  int64_t generationTokenCount() const { return static_cast<int64_t>(tokenIds.size()); }
  // Zero times give infinite or NaN rates.
  double promptTokensPerSecond() const {
    return static_cast<double>(promptTokenCount()) / promptTime;
  }
  double tokensPerSecond() const {
    return static_cast<double>(generationTokenCount()) / generateTime;
  }

  // "Prompt:     …" and "Generation: …" lines, numbers in the current global locale.
  std::string summary() const;
};

}  // namespace corlith
