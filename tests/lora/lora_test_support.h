// Shared pieces of the LoRA tests: tiny models from tests/models/data, a byte tokenizer for
// their 256-entry vocabulary, a stand-in model without the LoRA contract, and array helpers.
#pragma once

#include <mlx/array.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/loading/language_model.h"
#include "runtime/loading/tokenizer.h"
#include "support/model_folder.h"

namespace corlith::lora_test {

namespace mx = mlx::core;

std::filesystem::path dataFolder();

// The tiny model `name` with its weights: 4-bit as committed, or its float twin (written into
// `scratch`).
std::shared_ptr<LanguageModel> tinyModel(const std::string& name, bool quantized,
                                         const test_support::ScratchFolder& scratch);

// Token ids [1, n].
mx::array tokens(const std::vector<int>& ids);

float maxDiff(const mx::array& a, const mx::array& b);
bool bitwiseEqual(const mx::array& a, const mx::array& b);

// One id per byte; with special tokens, id 1 in front.
class ByteTokenizer : public Tokenizer {
 public:
  using Tokenizer::encode;
  std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override;
  std::string decode(const std::vector<int>& ids, bool) const override;
  std::optional<int> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }
};

// A language model without the LoRA contract (as the listwise reranker is): one linear layer
// under "layers.0.proj", counting its prepare() calls.
class StandInModel : public LanguageModel {
 public:
  StandInModel();
  void prepare() override { ++prepareCalls; }
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override;
  mx::array callAsFunction(const mx::array& inputs, const KVCacheList& cache) override;
  using LanguageModel::callAsFunction;
  int prepareCalls = 0;
  std::vector<std::shared_ptr<nn::Module>> layers;
};

}  // namespace corlith::lora_test
