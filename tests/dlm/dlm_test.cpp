// The block-diffusion model: its causal and bidirectional passes against the oracle's Llama on
// the same weights, its configuration and weight filter, and the three generation loops.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "models/hybrid/nemotron_labs_diffusion.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/adapters/lora_layer.h"
#include "runtime/adapters/lora_linear.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/loading/record_decoding.h"
#include "tests/models/tiny_folders.h"

namespace corlith::nld {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;

fs::path data(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/dlm/data" / name;
}

JSONValue readJSON(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return parseJSON(s.str());
}

// Flattens a list of lists row by row, so [[1,2,3],[4,5,6]] becomes shape {2, 3}. The width comes
// from the first row: the list must not be empty and its rows must be equally long. The array
// copies the floats, so `flat` may go out of scope.
mx::array rows(const JSONValue& v) {
  std::vector<float> flat;
  int n = static_cast<int>(v.size()), m = static_cast<int>(v[0].size());
  for (const auto& r : v.asArray())
    for (const auto& x : r.asArray()) flat.push_back(static_cast<float>(x.asDouble()));
  return mx::array(flat.data(), {n, m}, mx::float32);
}

// Gives null when the folder loads as some other model class, which the oracle test asserts
// against before using the pointer.
std::shared_ptr<NemotronLabsDiffusionModel> load(const std::string& name) {
  auto loaded = loadTextModel(data(name));
  return std::dynamic_pointer_cast<NemotronLabsDiffusionModel>(loaded.model);
}

// Adds the batch axis the model expects: n tokens become shape {1, n}.
mx::array ids(const std::vector<int>& v) {
  return mx::array(v.data(), {1, static_cast<int>(v.size())}, mx::int32);
}

NemotronLabsDiffusionConfiguration decode(const std::string& json) {
  return NemotronLabsDiffusionConfiguration::decode(parseJSON(json, json5()));
}

// Tests build variants by editing this text. Some pop the last character and append further keys,
// so it must end in the closing brace; another cuts a value at the next comma or brace, so the
// values must stay plain numbers. Keys added here would no longer be tested for their defaults.
const char* kSixKeys = R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
  "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 128})";

class DLMFolder : public ::testing::TestWithParam<std::string> {};

TEST_P(DLMFolder, CausalAndBidirectionalLogitsMatchTheOracle) {
  auto model = load(GetParam());
  ASSERT_TRUE(model);
  JSONValue ref = readJSON(data(GetParam()) / "reference.json");
  std::vector<int> prompt;
  for (const auto& x : ref["prompt"].asArray()) prompt.push_back(static_cast<int>(x.asInt()));
  // An empty cache list makes this one uncached call over the full prompt. Taking index 0 on axis
  // 0 drops the batch axis, leaving one row per position as in the reference table.
  auto causal = mx::take(model->callAsFunction(ids(prompt), {}), 0, 0);
  auto bidirectional = mx::take(model->bidirectionalLogits(ids(prompt)), 0, 0);
  EXPECT_LT(test_models::maxAbsDifference(causal, rows(ref["causal"])), 1e-4f);
  EXPECT_LT(test_models::maxAbsDifference(bidirectional, rows(ref["bidirectional"])), 1e-4f);
}

TEST_P(DLMFolder, PrefillThenDecodeEqualsOneForward) {
  auto model = load(GetParam());
  JSONValue ref = readJSON(data(GetParam()) / "reference.json");
  std::vector<int> prompt;
  for (const auto& x : ref["prompt"].asArray()) prompt.push_back(static_cast<int>(x.asInt()));
  test_models::expectPrefillThenDecodeEqualsFullForward(*model, prompt);
}

INSTANTIATE_TEST_SUITE_P(Folders, DLMFolder, ::testing::Values("dlm_plain", "dlm_gqa_bias"));

// Checks defaults from the bare record, then the two places a rope base can come from, the derived
// head size, the encoding, and the records that decoding must refuse.
TEST(DLMConfiguration, DefaultsRopePrecedenceAndLimits) {
  auto c = decode(kSixKeys);
  // No key/value head count is given, so it falls back to the 4 attention heads.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FALSE(c.headDimensions);
  EXPECT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FALSE(c.attentionBias || c.mlpBias);
  EXPECT_EQ(c.maskTokenId, 100);
  EXPECT_EQ(c.blockSize, 32);
  EXPECT_EQ(c.dlmParadigm, "bidirectional");
  EXPECT_EQ(c.attentionDropout, 0.0f);
  EXPECT_EQ(c.modelType, "nemotron_labs_diffusion");

  std::string base = std::string(kSixKeys);
  base.pop_back();
  auto mapOnly = decode(base + R"(, "rope_parameters": {"rope_theta": 500000}})");
  EXPECT_EQ(mapOnly.ropeTheta, 500000.0f);
  // With both keys present the two accessors differ on purpose: ropeTheta keeps the top-level
  // 10000, while rotaryBase() takes the map's 500000.
  auto both = decode(base + R"(, "rope_theta": 10000, "rope_parameters": {"rope_theta": 500000}})");
  EXPECT_EQ(both.ropeTheta, 10000.0f);
  EXPECT_EQ(both.rotaryBase(), 500000.0f);

  // Head size is derived as 4096 / 32 = 128, giving a scale of 1 / sqrt(128), about 0.088. Zero
  // layers is accepted here, whereas -1 is refused below, and it keeps the record cheap to use.
  auto big = decode(R"({"hidden_size": 4096, "num_hidden_layers": 0, "intermediate_size": 8,
    "num_attention_heads": 32, "rms_norm_eps": 1e-5, "vocab_size": 8})");
  EXPECT_EQ(big.resolvedHeadDimensions(), 128);
  NemotronLabsDiffusionAttention attention(big);
  EXPECT_FLOAT_EQ(attention.scale, 1.0f / std::sqrt(128.0f));

  // The encoding round-trips and writes the optional keys only when present.
  JSONValue encoded = both.encode();
  EXPECT_EQ(decode(writeJSON(encoded)), both);
  EXPECT_EQ(encoded.find("head_dim"), nullptr);
  EXPECT_NE(encoded.find("dlm_paradigm"), nullptr);

  for (const char* bad :
       {R"("vocab_size": 0)", R"("num_attention_heads": 0)", R"("num_hidden_layers": -1)"}) {
    std::string json = std::string(kSixKeys);
    // Takes the quoted key out of the replacement and overwrites the old pair up to the next comma
    // or brace. For "vocab_size" that turns `"vocab_size": 128}` into `"vocab_size": 0}`, leaving
    // valid JSON, so the throw comes from the value and not from the parser.
    std::string key = std::string(bad).substr(0, std::string(bad).find(':'));
    size_t at = json.find(key);
    size_t end = json.find_first_of(",}", at);
    json.replace(at, end - at, bad);
    EXPECT_THROW(decode(json), DecodingError) << bad;
  }
  EXPECT_THROW(decode(R"({"hidden_size": 64})"), DecodingError);
}

TEST(DLMAttentionScale, LlamaFourScalingByPosition) {
  // Positions 8190 to 8193 against an original maximum of 8192: the whole-number quotient is 0, 0,
  // 1, 1, and the scale is 1 + 0.1 * ln(1 + quotient), so 1, 1, 1.0693, 1.0693. Without rounding
  // down, position 8193 would come out about 6e-6 higher, beyond the tolerance.
  auto s = nlsLlama4AttentionScale(8190, 8194, 0.1f, 8192);
  // MLX arrays are lazy, so the values must be computed before data() can be read.
  mx::eval(s);
  ASSERT_EQ(s.shape(), (mx::Shape{4, 1}));
  const float* p = s.data<float>();
  float up = 1.0f + 0.1f * std::log(2.0f);
  EXPECT_FLOAT_EQ(p[0], 1.0f);
  EXPECT_FLOAT_EQ(p[1], 1.0f);
  EXPECT_NEAR(p[2], up, 1e-6);
  EXPECT_NEAR(p[3], up, 1e-6);

  // In the model: an integer maximum scales queries past it; a float maximum leaves ones.
  std::string base = std::string(kSixKeys);
  base.pop_back();
  mx::random::seed(3);
  auto plain = std::make_shared<NemotronLabsDiffusionModel>(
      decode(base + R"(, "max_position_embeddings": 4})"));
  auto scaled = std::make_shared<NemotronLabsDiffusionModel>(decode(
      base +
      R"(, "max_position_embeddings": 4, "rope_parameters": {"rope_theta": 1000000, "llama_4_scaling_beta": 0.5, "original_max_position_embeddings": 2}})"));
  auto floatMax = std::make_shared<NemotronLabsDiffusionModel>(decode(
      base +
      R"(, "max_position_embeddings": 4, "rope_parameters": {"rope_theta": 1000000, "llama_4_scaling_beta": 0.5, "original_max_position_embeddings": 2.5}})"));
  // All three models get the same weights; otherwise their different random starts would hide the
  // effect of the configuration.
  scaled->update(plain->parameters());
  floatMax->update(plain->parameters());
  auto input = ids({1, 2, 3, 4, 5});
  auto a = plain->callAsFunction(input, {}), b = scaled->callAsFunction(input, {}),
       c = floatMax->callAsFunction(input, {});
  // With an original maximum of 2 and a factor of 0.5, positions 0 and 1 keep scale 1, positions 2
  // and 3 get 1 + 0.5 * ln 2, about 1.35, and position 4 gets about 1.55. The causal mask keeps
  // those later changes out of the first two rows, so they must agree.
  auto first = [](const mx::array& x) { return mx::slice(x, {0, 0, 0}, {1, 2, x.shape(2)}); };
  EXPECT_LT(test_models::maxAbsDifference(first(a), first(b)), 1e-6f);  // positions 0, 1: scale 1
  EXPECT_GT(test_models::maxAbsDifference(a, b), 1e-4f);
  EXPECT_LT(test_models::maxAbsDifference(a, c), 1e-6f);
}

TEST(DLMPasses, BidirectionalSeesLaterBlockTokensCausalDoesNot) {
  auto model = load("dlm_plain");
  // The inputs differ at position 3 alone, and the comparison reads the logits of position 0. A
  // difference there can come only from attention to a later token.
  std::vector<int> block{5, 6, 7, 8, 9}, changed{5, 6, 7, 30, 9};
  auto first = [](const mx::array& x) { return mx::take(mx::take(x, 0, 0), 0, 0); };
  EXPECT_GT(test_models::maxAbsDifference(first(model->bidirectionalLogits(ids(block))),
                                          first(model->bidirectionalLogits(ids(changed)))),
            1e-4f);
  EXPECT_LT(test_models::maxAbsDifference(first(model->callAsFunction(ids(block), {})),
                                          first(model->callAsFunction(ids(changed), {}))),
            1e-6f);
  // A cache list shorter than the stack is an error, not a stop.
  KVCacheList one{std::make_shared<KVCacheSimple>()};
  EXPECT_THROW(model->callAsFunction(ids(block), one), Error);
}

TEST(DLMSanitize, DropsRotaryBuffersAndBaseModelKeys) {
  auto model = load("dlm_plain");
  // The four keys cover rotary frequencies under two different prefixes, and a base_model key
  // whose plain twin is also in the map. The plain encoder weight is the one that must remain.
  WeightMap w;
  for (const char* k :
       {"encoder.layers.0.self_attn.rotary_emb.inv_freq", "base_model.encoder.norm.weight",
        "encoder.norm.weight", "x.rotary_emb.inv_freq"})
    w.emplace(k, mx::array(1.0f));
  auto kept = model->sanitize(std::move(w));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->first, "encoder.norm.weight");
}

TEST(DLMLoops, ArGenerateCountsPasses) {
  auto model = load("dlm_plain");
  std::vector<int64_t> prompt{3, 17, 42};
  // The result includes the prompt, so 3 + 3 = 6 tokens. The passes are one for the prompt and one
  // for each new token fed back, the last included: 1 + 3 = 4.
  auto r = model->arGenerate(prompt, 3);
  EXPECT_EQ(r.tokens.size(), 6u);
  EXPECT_EQ(r.nfe, 4);
  auto stopped = model->arGenerate(prompt, 3, r.tokens[4]);
  // If the first two new tokens were equal, the end token would already match at the first and the
  // run would be shorter, so these expectations hold only when they differ. Then the second new
  // token ends the run without being fed back: 1 + 1 = 2 passes.
  if (r.tokens[3] != r.tokens[4]) {
    EXPECT_EQ(stopped.tokens, std::vector<int>(r.tokens.begin(), r.tokens.begin() + 5));
    EXPECT_EQ(stopped.nfe, 2);
  }
  auto none = model->arGenerate(prompt, 0);
  EXPECT_EQ(none.tokens, (std::vector<int>{3, 17, 42}));
  EXPECT_EQ(none.nfe, 1);
}

TEST(DLMLoops, TransferScheduleAndRefusals) {
  // The remainder goes to the earliest steps: 10 over 4 steps is 2 each with 2 left over, so the
  // first two steps take 3.
  EXPECT_EQ(NemotronLabsDiffusionModel::numTransferTokensPerStep(10, 4),
            (std::vector<int>{3, 3, 2, 2}));
  EXPECT_EQ(NemotronLabsDiffusionModel::numTransferTokensPerStep(4, 4),
            (std::vector<int>{1, 1, 1, 1}));
  auto model = load("dlm_plain");
  // Turns a refusal into its case name so that each call can be compared with a string. Other
  // exception types pass through and fail the test.
  auto caseOf = [](auto&& f) {
    try {
      f();
    } catch (const DiffusionGenerationError& e) {
      return e.caseName();
    }
    return std::string("none");
  };
  EXPECT_EQ(caseOf([&] { model->diffusionGenerate({1}, 8, 0); }), "invalidBlockLength");
  EXPECT_EQ(caseOf([&] { model->diffusionGenerate({1}, 6, 4); }), "tokenLimitNotMultipleOfBlock");
  // -4 divides evenly by the block length of 4, so the multiple-of-block rule alone would let it
  // through; the negative limit needs its own check.
  EXPECT_EQ(caseOf([&] { model->diffusionGenerate({1}, -4, 4); }), "invalidTokenLimit");
  EXPECT_EQ(caseOf([&] { model->arGenerate({}, 2); }), "emptyPrompt");
  // Ids arrive as 64-bit values. Cut to 32 bits, 2^40 would become 0, a valid token, so the range
  // has to be checked before narrowing.
  EXPECT_EQ(caseOf([&] { model->arGenerate({int64_t{1} << 40}, 2); }), "tokenIdOutOfRange");
  EXPECT_EQ(caseOf([&] { model->linearSpecGenerate({1}, 4, 0); }), "invalidBlockLength");
  EXPECT_EQ(caseOf([&] { model->linearSpecGenerate({1}, -1, 2); }), "invalidTokenLimit");
}

// A model whose every weight is zero: all logits tie, so every choice goes to the lowest index.
std::shared_ptr<NemotronLabsDiffusionModel> zeroModel() {
  // The mask id is 11, the last of 12 entries, while ties pick token 0. A filled position
  // therefore shows as 0 and an open one as 11 in the traces.
  auto model = std::make_shared<NemotronLabsDiffusionModel>(decode(
      R"({"hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 16, "num_attention_heads": 2,
          "rms_norm_eps": 1e-5, "vocab_size": 12, "mask_token_id": 11})"));
  nn::NamedArrays zeros;
  for (const auto& [name, value] : model->parameters())
    zeros.emplace_back(name, mx::zeros_like(value));
  model->update(zeros);
  return model;
}

TEST(DLMLoops, DiffusionUnmasksOneMostConfidentPositionPerStep) {
  auto model = zeroModel();
  std::vector<std::vector<int>> steps;
  std::vector<int> nfes;
  auto r = model->diffusionGenerate({1, 2}, 8, 4, std::nullopt, std::nullopt,
                                    [&](const std::vector<int>& x, int nfe) {
                                      steps.push_back(x);
                                      nfes.push_back(nfe);
                                    });
  // One prompt pass, then two blocks of four filling steps and one commit pass: 1 + 2 * (4 + 1) =
  // 11.
  EXPECT_EQ(r.nfe, 11);
  EXPECT_EQ(r.tokens, (std::vector<int>{1, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The callback runs once per filling step and not for the prompt or commit passes, so two blocks
  // of four give 8 calls. It receives the tokens up to the end of the current block, which is why
  // the first entries are 6 long and not 10.
  ASSERT_EQ(steps.size(), 8u);
  // Ties go to the lowest position: the first step fills block position 0 only.
  EXPECT_EQ(steps[0], (std::vector<int>{1, 2, 0, 11, 11, 11}));
  EXPECT_EQ(steps[1], (std::vector<int>{1, 2, 0, 0, 11, 11}));
  EXPECT_EQ(nfes[0], 2);
  EXPECT_EQ(nfes[1], 3);
  EXPECT_EQ(nfes[4], 7);  // the first block's commit pass sits between
  // A threshold of 0 or NaN means no threshold.
  for (float t : {0.0f, std::nanf("")})
    EXPECT_EQ(model->diffusionGenerate({1, 2}, 8, 4, t).nfe, 11);
  // With a threshold every tied position below it is filled at once.
  EXPECT_EQ(model->diffusionGenerate({1, 2}, 8, 4, 0.01f).nfe, 1 + 2 * (1 + 1));
  // An end token at the block's first position ends the block and the result there.
  auto eos = model->diffusionGenerate({1, 2}, 8, 4, std::nullopt, 0);
  EXPECT_EQ(eos.tokens, (std::vector<int>{1, 2, 0}));
  // The first filling step already puts token 0 at the front of the block, so filling stops there.
  // The prompt pass, that step and the commit pass make 3.
  EXPECT_EQ(eos.nfe, 3);
  // 2^33 cut to 32 bits is 0, which would silently act as the end token 0 tested just above, so it
  // must be refused.
  EXPECT_THROW(model->diffusionGenerate({1, 2}, 8, 4, std::nullopt, int64_t{1} << 33),
               DiffusionGenerationError);
}

TEST(DLMLoops, DiffusionEndTokenStopsOnlyWithNoMaskBeforeIt) {
  // First records an unstopped run, predicts from its trace where each token would end the block,
  // then reruns with that token as the end token and compares.
  auto model = load("dlm_plain");
  std::vector<std::vector<int>> trace;
  model->diffusionGenerate({3, 17, 42}, 4, 4, std::nullopt, std::nullopt,
                           [&](const std::vector<int>& x, int) { trace.push_back(x); });
  ASSERT_EQ(trace.size(), 4u);
  const int mask = 127;
  // For every token of the finished block, the step at which the rule first lets it stop.
  for (int eosToken : std::vector<int>(trace.back().begin() + 3, trace.back().end())) {
    size_t stopAt = trace.size();
    for (size_t s = 0; s < trace.size() && stopAt == trace.size(); ++s) {
      auto begin = trace[s].begin() + 3;
      auto at = std::find(begin, trace[s].end(), eosToken);
      // The first occurrence counts only if the search for a mask before it comes up empty. In a
      // block of {mask, 9, mask, mask}, token 9 cannot stop yet; once position 0 is filled it can,
      // even with masks still behind it.
      if (at != trace[s].end() && std::find(begin, at, mask) == at) stopAt = s;
    }
    std::vector<std::vector<int>> seen;
    auto r = model->diffusionGenerate({3, 17, 42}, 4, 4, std::nullopt, eosToken,
                                      [&](const std::vector<int>& x, int) { seen.push_back(x); });
    // The step that meets the stop rule still reports to the callback, so a stop at index 2 means
    // 3 calls.
    EXPECT_EQ(seen.size(), stopAt + 1) << eosToken;
    EXPECT_EQ(r.tokens.back(), eosToken);
    EXPECT_EQ(std::count(r.tokens.begin() + 3, r.tokens.end(), eosToken), 1);
  }
}

// Every q_proj and v_proj under a LoRA adapter with random, non-zero factors.
void installAdapters(NemotronLabsDiffusionModel& model) {
  mx::random::seed(11);
  for (auto& layer : model.encoder->layers) {
    for (auto* slot : {&layer->selfAttn->qProj, &layer->selfAttn->vProj}) {
      auto lora = LoRALinear::from(**slot, 4, 2.0f);
      auto& adapter = dynamic_cast<LoRALinear&>(*lora);
      // LoRA normally starts with this factor at zero, which makes the adapter a no-op. Random
      // values make the adapted passes really differ from the base model, so a test can notice an
      // adapter left on.
      adapter.loraB = mx::random::normal(adapter.loraB.shape()) * 0.5f;
      mx::eval(adapter.loraB);
      // The layer index is found by pointer subtraction, which works because `layer` is a
      // reference into the vector; a copy would give a meaningless index.
      std::string path =
          "encoder.layers." + std::to_string(&layer - &model.encoder->layers[0]) +
          (slot == &layer->selfAttn->qProj ? ".self_attn.q_proj" : ".self_attn.v_proj");
      model.replaceModule(path, lora);
    }
  }
  // The model may already have collected its adapters, as when it was toggled before this call, so
  // that list must be dropped or the new layers would not be switched.
  model.invalidateLoRACache();
}

// Walks the module tree itself and does not rely on the model's own adapter list, so a stale list
// cannot hide an enabled layer.
bool anyAdapterOn(nn::Module& model) {
  for (const auto& [name, m] : model.namedModules())
    if (auto* l = dynamic_cast<LoRALayer*>(m.get()); l && l->loraEnabled()) return true;
  return false;
}

TEST(DLMLoops, SelfSpeculationGivesTheCausalGreedyTokens) {
  auto model = load("dlm_plain");
  std::vector<int64_t> prompt{3, 17, 42, 5};
  // The reference is generated before the adapters go in, so it comes from the base weights alone.
  // It has 9 new tokens, one more than the limit used below, and the comparisons cut it to 4 + 8 =
  // 12.
  auto plain = model->arGenerate(prompt, 9);
  installAdapters(*model);
  for (int blockLength : {1, 3, 4}) {
    int callbacks = 0;
    auto r = model->linearSpecGenerate(prompt, 8, blockLength, 0, std::nullopt,
                                       [&](const std::vector<int>&, int) { ++callbacks; });
    EXPECT_EQ(r.tokens, std::vector<int>(plain.tokens.begin(), plain.tokens.begin() + 12))
        << blockLength;
    if (blockLength == 1) {
      // The first callback belongs to the prompt pass and each later one to a cycle, so the total
      // is one plus the remaining callbacks.
      EXPECT_EQ(r.nfe, 1 + (callbacks - 1));
    }  // one pass per cycle
    // Adapters left on would change the causal passes of the next run, so every run must switch
    // them off before returning.
    EXPECT_FALSE(anyAdapterOn(*model));
  }
  auto thresholded = model->linearSpecGenerate(prompt, 8, 4, 0.3f);
  EXPECT_EQ(thresholded.tokens, std::vector<int>(plain.tokens.begin(), plain.tokens.begin() + 12));
  // This prompt makes the causal model write the mask id (127) itself: an accepted token, never
  // a position to draft.
  auto withMask = model->arGenerate({3, 17, 42}, 8);
  // Confirms that the mask id really appears among the new tokens; without it the comparisons
  // below would not exercise this case.
  ASSERT_NE(std::find(withMask.tokens.begin() + 3, withMask.tokens.end(), 127),
            withMask.tokens.end());
  for (int blockLength : {3, 4})
    for (float threshold : {0.0f, 0.3f})
      EXPECT_EQ(model->linearSpecGenerate({3, 17, 42}, 8, blockLength, threshold).tokens,
                withMask.tokens);
  // The prompt pass already yields the first new token, so a limit of 0 or 1 needs no drafting
  // cycle: one pass and one callback in both cases.
  for (int limit : {0, 1}) {
    int callbacks = 0;
    auto r = model->linearSpecGenerate(prompt, limit, 4, 0, std::nullopt,
                                       [&](const std::vector<int>&, int nfe) {
                                         ++callbacks;
                                         EXPECT_EQ(nfe, 1);
                                       });
    EXPECT_EQ(r.nfe, 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(r.tokens.size(), prompt.size() + static_cast<size_t>(limit));
  }
  // A first token that ends the text stays within the limit: a limit of 0 gives the prompt alone.
  int first = plain.tokens[4];
  EXPECT_EQ(model->linearSpecGenerate(prompt, 0, 4, 0, first).tokens,
            (std::vector<int>{3, 17, 42, 5}));
  EXPECT_EQ(model->linearSpecGenerate(prompt, 5, 4, 0, first).tokens,
            (std::vector<int>{3, 17, 42, 5, first}));
  EXPECT_FALSE(anyAdapterOn(*model));
}

TEST(DLMLoRA, ToggleWithoutAdaptersDoesNothing) {
  auto model = load("dlm_plain");
  // Toggling before any adapter exists must be harmless, and it must not make the model remember
  // an empty list: the later calls have to reach the adapters installed in between.
  model->setLoRAEnabledFast(true);
  EXPECT_FALSE(anyAdapterOn(*model));
  installAdapters(*model);
  model->setLoRAEnabledFast(false);
  EXPECT_FALSE(anyAdapterOn(*model));
  model->setLoRAEnabledFast(true);
  EXPECT_TRUE(anyAdapterOn(*model));
}

}  // namespace
}  // namespace corlith::nld
