/*
 * Builds tiny Qwen3.5 models and a model folder that real loaders can read. One list of
 * configuration keys feeds both the decoded configuration and the written `config.json`, so the
 * weights and the file agree on every size. The folder holds target and predictor weights side by
 * side, and a drafter can be loaded from it once the registration has run.
 */
#include "tests/hybrid_decode_step/qwen35_mtp_fixture.h"

#include <mlx/ops.h>
#include <mlx/random.h>

#include "models/hybrid/qwen35.h"
#include "models/hybrid/qwen35_mtp.h"
#include "models/hybrid/qwen35_mtp_registration.h"
#include "models/mtp_drafter_model_factory.h"
#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/tokenizer.h"

namespace corlith::hyfast_test {

namespace mx = mlx::core;

// Returns the keys without braces, so callers can put them at the top level or inside
// "text_config". `extra` is appended as it is and must therefore start with a comma.
std::string smallTextKeys(const std::string& extra) {
  return std::string(R"("hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 96,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "linear_num_key_heads": 2,
    "linear_num_value_heads": 4, "linear_key_head_dim": 32, "linear_value_head_dim": 16,
    "vocab_size": 128)") +
         extra;
}

Qwen35TextConfiguration smallTextConfiguration(const std::string& extra) {
  return Qwen35TextConfiguration::decode(parseJSON("{" + smallTextKeys(extra) + "}", json5()));
}

mx::array tokens(std::vector<int> ids) {
  return mx::array(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
}

namespace {

// Matches by suffix, so "q_norm.weight" and "k_norm.weight" count as well; the caller has to
// exclude them.
bool isNorm(const std::string& key) {
  for (const char* end : {"norm.weight", "pre_fc_norm_embedding.weight",
                          "pre_fc_norm_hidden.weight", "layernorm.weight"})
    if (key.ends_with(end)) return true;
  return false;
}

// The projections that write into the residual stream.
bool isMixerOutput(const std::string& key) {
  return key.ends_with("o_proj.weight") || key.ends_with("out_proj.weight") ||
         key.ends_with("down_proj.weight");
}

// Lets the factory load a drafter from a folder that has no tokenizer files.
struct NoTokenizer : TokenizerLoader {
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    return nullptr;
  }
};

}  // namespace

void writeFolderWithMTPWeights(const std::filesystem::path& folder, const std::string& extra) {
  mx::random::seed(11);
  auto c = smallTextConfiguration(extra);
  Qwen35TextModel target(c);
  Qwen35MTPDraftModel drafter(c, false);
  test_support::ArrayMap weights;
  for (auto [key, value] : target.parameterMap()) {
    if (isMixerOutput(key)) value = mx::multiply(value, mx::array(4.0f));
    weights.insert_or_assign(key, value);
  }
  const int h = c.hiddenSize;
  // The projection becomes [identity | zero], which keeps the embedding half of its input and
  // drops the hidden half. Zeroed output projections make each layer add nothing to that. Norms
  // are stored minus 1 because loading adds 1 back: a weight of 1 is written as 0.
  for (auto [key, value] : drafter.parameterMap()) {
    if (key == "mtp.fc.weight")
      value = mx::concatenate({mx::eye(h), mx::zeros({h, h})}, 1);
    else if (isMixerOutput(key))
      value = mx::zeros_like(value);
    else if (isNorm(key) && key.find("q_norm") == std::string::npos &&
             key.find("k_norm") == std::string::npos)
      value = mx::subtract(value, mx::array(1.0f));
    weights.insert_or_assign(key, value);
  }
  test_support::writeModelFolder(folder, weights);
  test_support::writeText(folder / "config.json",
                          R"({"model_type": "qwen3_5_text", )" + smallTextKeys(extra) + "}");
}

void registerQwen35Drafters() { Qwen35TextMTPRegistration::registerDrafters(); }

std::shared_ptr<MTPDrafterModel> loadDrafter(const std::filesystem::path& folder) {
  NoTokenizer loader;
  auto container = MTPDrafterModelFactory::shared().loadContainer(folder, loader);
  // The returned shared pointer keeps the model alive after the local container is gone.
  return container->perform([](MTPDrafterContext& context) { return context.model; });
}

}  // namespace corlith::hyfast_test
