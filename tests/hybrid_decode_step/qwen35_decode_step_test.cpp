// The compiled one-position steps of Qwen3.5 and Qwen3-Next: the segment schedules, greedy decoding
// through it equal to the ordinary pass, an ordinary step continuing after it, and the fallbacks
// that leave every cache untouched.
#include "models/hybrid/qwen35_decode_step.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include "models/hybrid/qwen35.h"
#include "models/hybrid/qwen3_next.h"
#include "models/hybrid/qwen3_next_decode_step.h"
#include "models/model_type_table.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "tests/hybrid_decode_step/qwen35_mtp_fixture.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using namespace hyfast_test;
using test_models::maxAbsDifference;

// Checks that decoding one token at a time through compiled segments gives the same result as the
// ordinary pass for the Qwen3.5 and Qwen3-Next models. Small seeded models or loaded folders first
// run a prompt to fill their caches, then single tokens go through a helper that switches the
// compiled path on or off. Logits, greedy tokens and cache offsets are compared between the two.
// The refusal tests call the decode step directly and compare cache snapshots taken before and
// after. Checks on the number of compiled traces show which path really ran, since a silent
// fallback would also produce matching logits.
std::vector<bool> linearFlags(int layers, int interval) {
  std::vector<bool> out;
  // The last layer of each interval is the attention layer. Six layers with interval 4 give true,
  // true, true, false, true, true, so only layer 3 is attention; interval 1 leaves no linear layer
  // at all.
  for (int i = 0; i < layers; ++i) out.push_back((i + 1) % interval != 0);
  return out;
}

TEST(Qwen35DecodeStep, Schedules) {
  using S = CompiledDecodeSegment;
  struct Case {
    int layers, interval;
    size_t count;
    S first;
    size_t middleIndex;
    S middle, last;
  };
  // Segments are cut at the attention layers: the layer that closes one segment also opens the
  // next, so there is one more segment than there are attention layers. 48 layers with interval 4
  // have 12 attention layers (3, 7, up to 47) and so 13 segments. When the last layer is
  // attention, the final segment holds no linear layer and only finishes that attention layer.
  const std::vector<Case> cases = {
      {48, 4, 13, S{std::nullopt, {0, 1, 2}, 3}, 1, S{3, {4, 5, 6}, 7}, S{47, {}, std::nullopt}},
      {32, 4, 9, S{std::nullopt, {0, 1, 2}, 3}, 7, S{27, {28, 29, 30}, 31},
       S{31, {}, std::nullopt}},
      {4, 1, 5, S{std::nullopt, {}, 0}, 2, S{1, {}, 2}, S{3, {}, std::nullopt}},
      // Trailing linear layers close the last segment.
      {6, 4, 2, S{std::nullopt, {0, 1, 2}, 3}, 0, S{std::nullopt, {0, 1, 2}, 3},
       S{3, {4, 5}, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.layers) + "/" + std::to_string(c.interval));
    auto segments = S::schedule(linearFlags(c.layers, c.interval));
    ASSERT_EQ(segments.size(), c.count);
    EXPECT_EQ(segments.front(), c.first);
    EXPECT_EQ(segments.back(), c.last);
    EXPECT_EQ(segments[c.middleIndex], c.middle);
    for (const auto& s : segments) {
      // A segment that continues an attention layer takes two more inputs ahead of the linear
      // states than the first segment does, hence 3 against 1.
      EXPECT_EQ(s.stateInputOffset(), s.attentionPostLayer ? 3 : 1);
      // Two outputs per linear layer come before the attention outputs, plus one: three linear
      // layers give 7, none gives 1.
      EXPECT_EQ(s.attentionOutputOffset(), 2 * static_cast<int>(s.linearLayers.size()) + 1);
    }
  }
  // The model builds the same schedule from its layers.
  Qwen35TextModel model(smallTextConfiguration(R"(, "num_hidden_layers": 6)"));
  EXPECT_EQ(model.model->decodeSegments, S::schedule(linearFlags(6, 4)));
}

// The fixed seed gives the same random weights on each call with the same configuration. For other
// precisions every parameter is cast and put back before the model is used, so the first trace
// already sees the final dtype.
std::shared_ptr<Qwen35TextModel> model(mx::Dtype dtype, const std::string& extra = "") {
  mx::random::seed(3);
  auto m = std::make_shared<Qwen35TextModel>(smallTextConfiguration(extra));
  if (dtype != mx::float32) {
    nn::WeightMap cast;
    for (auto& [key, value] : m->parameterMap())
      cast.insert_or_assign(key, mx::astype(value, dtype));
    m->update(cast);
  }
  m->train(false);
  return m;
}

Qwen35TextModelInner& inner(Qwen35TextModel& m) { return *m.model; }
Qwen35TextModelInner& inner(Qwen35Model& m) { return *m.languageModel->model; }
Qwen3NextModelInner& inner(Qwen3NextModel& m) { return *m.model; }

// One position through the compiled step (when the caches suit it) or the ordinary pass.
template <class Model>
mx::array step(Model& m, int token, const KVCacheList& cache, bool compiled) {
  // The flag only permits the compiled path; with caches that do not suit it the model still takes
  // the ordinary pass. It is set back to true after the call, so a comparison step cannot leave
  // the compiled path off for later calls.
  inner(m).compiledDecodeStepEnabled = compiled;
  auto logits = m.callAsFunction(tokens({token}), cache);
  inner(m).compiledDecodeStepEnabled = true;
  return mx::astype(logits, mx::float32);
}

// Flattening makes the argmax a token id only when the logits cover a single position; with more
// positions the index would run past the vocabulary.
int greedyToken(const mx::array& logits) {
  return mx::argmax(mx::reshape(logits, {-1})).item<int>();
}

const std::vector<int> kPrompt{3, 9, 4, 11, 20, 7};

// 16 greedy tokens on two caches, one decoded through the compiled step, one through the
// ordinary pass: the same tokens, logits within the tolerance, the same cache offsets.
template <class Model>
void expectCompiledGreedyEqualsOrdinary(Model& m, float tolerance) {
  auto compiled = m.newCache(nullptr), ordinary = m.newCache(nullptr);
  mx::eval(m.callAsFunction(tokens(kPrompt), compiled));
  mx::eval(m.callAsFunction(tokens(kPrompt), ordinary));
  // The first decoded input repeats the last prompt token, so both caches hold 6 + 16 = 22
  // positions at the end.
  int token = kPrompt.back();
  for (int i = 0; i < 16; ++i) {
    auto a = step(m, token, compiled, true);
    auto b = step(m, token, ordinary, false);
    ASSERT_EQ(greedyToken(a), greedyToken(b)) << "token " << i;
    EXPECT_LT(maxAbsDifference(a, b), tolerance) << "token " << i;
    // The same token is fed to both caches. The assertion above has already stopped the loop if
    // the two choices differ, so a later mismatch cannot come from different inputs.
    token = greedyToken(a);
  }
  for (size_t i = 0; i < compiled.size(); ++i)
    EXPECT_EQ(compiled[i]->offset(), ordinary[i]->offset()) << i;
}

TEST(Qwen35DecodeStep, GreedyTokensEqualTheOrdinaryPass) {
  struct Case {
    mx::Dtype dtype;
    std::string extra;
    float tolerance;
  };
  for (const auto& c : std::vector<Case>{
           {mx::float32, "", 1e-5f},
           {mx::float16, "", 5e-2f},
           {mx::float32, R"(, "num_hidden_layers": 3, "full_attention_interval": 3)", 1e-5f},
           {mx::float32, R"(, "full_attention_interval": 1)", 1e-5f},
           {mx::float32, R"(, "num_experts": 4, "num_experts_per_tok": 2,
                                            "moe_intermediate_size": 32, "shared_expert_intermediate_size": 32)",
            1e-5f}}) {
    SCOPED_TRACE(std::string(c.dtype == mx::float16 ? "float16" : "float32") + c.extra);
    auto m = model(c.dtype, c.extra);
    expectCompiledGreedyEqualsOrdinary(*m, c.tolerance);
    // One trace per segment after 16 steps: every segment ran compiled, and the later steps reused
    // the traces instead of adding new ones.
    EXPECT_EQ(m->model->compiledSegments->compiledCount(),
              static_cast<int>(m->model->decodeSegments.size()));
  }
}

// After the prompt, one compiled step then one ordinary step: (the last logits, the full
// forward's logits at that position).
template <class Model>
std::pair<mx::array, mx::array> ordinaryStepAfterACompiledOne(Model& m) {
  auto cache = m.newCache(nullptr);
  mx::eval(m.callAsFunction(tokens(kPrompt), cache));
  // The logits are dropped; this step matters only for the cache state it leaves to the ordinary
  // step after it.
  step(m, 5, cache, true);
  auto next = step(m, 8, cache, false);
  auto sequence = kPrompt;
  sequence.insert(sequence.end(), {5, 8});
  auto full = mx::astype(m.callAsFunction(tokens(sequence), {}), mx::float32);
  // The six prompt tokens take positions 0 to 5, token 5 takes position 6 and token 8 position 7,
  // so the slice keeps position 7.
  return {next, mx::slice(full, {0, 7, 0}, {1, 8, full.shape(2)})};
}

// The committed tiny folders (text, tied wrapper, experts), loaded as float32.
TEST(Qwen35DecodeStep, TinyFoldersDecodeAsTheOrdinaryPass) {
  for (const char* name : {"qwen35_text", "qwen35_wrapper_tied", "qwen35_moe"}) {
    SCOPED_TRACE(name);
    auto loaded =
        loadTextModel(std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/qwen35/data" / name);
    if (auto* text = dynamic_cast<Qwen35TextModel*>(loaded.model.get())) {
      expectCompiledGreedyEqualsOrdinary(*text, 1e-5f);
      EXPECT_GT(inner(*text).compiledSegments->compiledCount(), 0);
    } else {
      // The reference cast throws if the loaded model is neither of the two types, so an
      // unexpected model fails the test.
      auto& wrapper = dynamic_cast<Qwen35Model&>(*loaded.model);
      expectCompiledGreedyEqualsOrdinary(wrapper, 1e-5f);
      EXPECT_GT(inner(wrapper).compiledSegments->compiledCount(), 0);
    }
  }
}

TEST(Qwen35DecodeStep, AnOrdinaryStepContinuesAfterACompiledOne) {
  auto m = model(mx::float32);
  auto [next, expected] = ordinaryStepAfterACompiledOne(*m);
  EXPECT_LT(maxAbsDifference(next, expected), 1e-4f);
}

// Offsets and slot identities of every cache.
std::vector<std::vector<uint64_t>> snapshot(const KVCacheList& cache) {
  std::vector<std::vector<uint64_t>> out;
  for (const auto& c : cache) {
    // A missing cache is recorded as -1 converted to unsigned, which no real offset reaches. Empty
    // state slots are recorded as 0.
    std::vector<uint64_t> entry{static_cast<uint64_t>(c ? c->offset() : -1)};
    // Array ids show a replaced state even when the new values are equal, which comparing offsets
    // alone would miss.
    if (auto* mamba = dynamic_cast<const MambaCache*>(c.get()))
      for (int s = 0; s < 2; ++s) entry.push_back((*mamba)[s] ? (*mamba)[s]->id() : 0);
    out.push_back(entry);
  }
  return out;
}

TEST(Qwen35DecodeStep, FallbacksTouchNoCache) {
  auto m = model(mx::float32);
  auto& inner = *m->model;
  struct Case {
    std::string name;
    std::function<void(KVCacheList&)> spoil;
  };
  // Each case breaks one condition after the prompt has filled the caches, so that the refusal
  // comes from that change alone. Index 3 is the attention layer; 0 and 1 are linear layers.
  const std::vector<Case> cases = {
      {"left padding",
       [](KVCacheList& c) { static_cast<MambaCache&>(*c[0]).setLeftPadding(mx::array({1})); }},
      {"quantized attention cache",
       [](KVCacheList& c) {
         c[3] = std::make_shared<QuantizedKVCache>(32, 8, QuantizationMode::affine);
       }},
      {"one cache short", [](KVCacheList& c) { c.pop_back(); }},
      {"no attention cache", [](KVCacheList& c) { c[3] = nullptr; }},
      {"linear states missing", [](KVCacheList& c) { c[1] = std::make_shared<MambaCache>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = m->newCache(nullptr);
    mx::eval(m->callAsFunction(tokens(kPrompt), cache));
    c.spoil(cache);
    // Taken after the spoiling, so it records the damaged list and any difference later comes from
    // the decode step.
    auto before = snapshot(cache);
    EXPECT_FALSE(qwen35DecodeStep(inner, tokens({5}), cache).has_value());
    EXPECT_EQ(snapshot(cache), before);
  }
  // A quantized attention cache keeps every step on the ordinary pass, which still decodes.
  auto cache = m->newCache(nullptr);
  // Replaced before the prompt runs, unlike in the cases above, so the quantized cache holds the
  // whole prompt and decoding can go on from it.
  cache[3] = std::make_shared<QuantizedKVCache>(32, 8, QuantizationMode::affine);
  mx::eval(m->callAsFunction(tokens(kPrompt), cache));
  auto plain = m->newCache(nullptr);
  mx::eval(m->callAsFunction(tokens(kPrompt), plain));
  EXPECT_EQ(greedyToken(step(*m, 5, cache, true)), greedyToken(step(*m, 5, plain, false)));
  // Six prompt positions plus one step.
  EXPECT_EQ(cache[3]->offset(), 7);
}

// Dense MLPs: the CPU expert matmul takes float32 only.
std::shared_ptr<Qwen3NextModel> nextModel(mx::Dtype dtype) {
  mx::random::seed(4);
  auto m = std::make_shared<Qwen3NextModel>(Qwen3NextConfiguration::decode(readConfigurationJSON(
      R"({"model_type": "qwen3_next", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 96,
          "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "linear_num_key_heads": 2,
          "linear_num_value_heads": 4, "linear_key_head_dim": 32, "linear_value_head_dim": 16,
          "num_experts": 0, "num_experts_per_tok": 0, "moe_intermediate_size": 32,
          "shared_expert_intermediate_size": 64, "vocab_size": 128, "full_attention_interval": 2,
          "linear_conv_kernel_dim": 4, "decoder_sparse_step": 1, "rms_norm_eps": 1e-6,
          "max_position_embeddings": 256, "rope_theta": 10000.0, "partial_rotary_factor": 0.25,
          "norm_topk_prob": false, "tie_word_embeddings": true, "mlp_only_layers": [0]})")));
  nn::WeightMap cast;
  for (auto& [key, value] : m->parameterMap()) cast.insert_or_assign(key, mx::astype(value, dtype));
  m->update(cast);
  m->train(false);
  return m;
}

TEST(Qwen3NextDecodeStep, Float16GreedyTokensEqualTheOrdinaryPass) {
  auto m = nextModel(mx::float16);
  expectCompiledGreedyEqualsOrdinary(*m, 5e-2f);
  // Four layers with interval 2 put attention at layers 1 and 3, which gives three segments: layer
  // 0 up to 1, layer 2 between 1 and 3, and the end of layer 3.
  EXPECT_EQ(m->model->decodeSegments.size(), 3u);
  EXPECT_EQ(m->model->compiledSegments->compiledCount(), 3);

  auto [next, expected] = ordinaryStepAfterACompiledOne(*m);
  EXPECT_EQ(greedyToken(next), greedyToken(expected));
}

TEST(Qwen3NextDecodeStep, OtherPrecisionsAndUnsuitedCachesFallBackUntouched) {
  for (auto dtype : {mx::bfloat16, mx::float32}) {
    auto m = nextModel(dtype);
    auto cache = m->newCache(nullptr);
    mx::eval(m->callAsFunction(tokens(kPrompt), cache));
    auto before = snapshot(cache);
    EXPECT_FALSE(qwen3NextDecodeStep(*m->model, tokens({5}), cache).has_value());
    EXPECT_EQ(snapshot(cache), before);
    // Both runs take the ordinary pass here, so this shows that leaving the flag on changes
    // nothing for these precisions. The zero trace count below confirms that nothing was compiled.
    expectCompiledGreedyEqualsOrdinary(*m, dtype == mx::float32 ? 1e-5f : 1e-1f);
    EXPECT_EQ(m->model->compiledSegments->compiledCount(), 0);
  }
  auto m = nextModel(mx::float16);
  // Float16 is the precision the compiled step accepts, so each refusal here is due to the caches:
  // left padding on linear layer 0, a quantized cache at attention layer 1, or three caches for
  // four layers.
  for (int spoiled = 0; spoiled < 3; ++spoiled) {
    SCOPED_TRACE(spoiled);
    auto cache = m->newCache(nullptr);
    mx::eval(m->callAsFunction(tokens(kPrompt), cache));
    if (spoiled == 0) static_cast<MambaCache&>(*cache[0]).setLeftPadding(mx::array({1}));
    if (spoiled == 1)
      cache[1] = std::make_shared<QuantizedKVCache>(32, 8, QuantizationMode::affine);
    if (spoiled == 2) cache.pop_back();
    auto before = snapshot(cache);
    EXPECT_FALSE(qwen3NextDecodeStep(*m->model, tokens({5}), cache).has_value());
    EXPECT_EQ(snapshot(cache), before);
  }
}

}  // namespace
}  // namespace corlith
