// How many bytes a model needs for a prompt of a given length: weights, KV caches after the
// prefill, and the working memory on top, from MLX's memory counters (process-wide, so work
// running at the same time shows up in the figures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/generation/generate_parameters.h"
#include "runtime/loading/language_model.h"

namespace corlith {

class Tokenizer;
class UserInput;
struct ModelContext;

struct WiredMemoryMeasurement {
  int64_t weightBytes = 0;
  int64_t kvBytes = 0;
  int64_t workspaceBytes = 0;
  int64_t peakActiveBytes = 0;
  int64_t tokenCount = 0;
  int64_t prefillStepSize = 512;

  int64_t totalBytes() const;
  bool operator==(const WiredMemoryMeasurement&) const = default;
};

namespace WiredMemoryUtils {

// Exactly `count` ids from repetitions of the seed text (the end-of-sequence id, else the
// unknown id, else 0 where the text encodes to nothing).
std::vector<int> makeTokenIds(int64_t count, const Tokenizer& tokenizer,
                              const std::string& seedText);

// Fills fresh caches with the prompt without sampling; returns them.
KVCacheList prefillOnly(const LMInput& input, LanguageModel& model,
                        const GenerateParameters& parameters);

// Run on the thread that does the model's work (the generation executor).
WiredMemoryMeasurement tune(const LMInput& input, LanguageModel& model,
                            const GenerateParameters& parameters, bool resetPeakMemory = true);
WiredMemoryMeasurement tune(const ModelContext& context, int64_t tokenCount,
                            const GenerateParameters& parameters, const std::string& seedText,
                            bool resetPeakMemory = true);
// Prepared by the context's input processor first; its failure ends the measurement.
WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory = true);

}  // namespace WiredMemoryUtils

}  // namespace corlith
