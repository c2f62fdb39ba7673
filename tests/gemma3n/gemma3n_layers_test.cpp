// The Gemma 3n layers on their own: caches and the cache map, per-layer inputs, AltUp and the
// sparse activation against NumPy (tests/gemma3n/data/numpy_reference.json), the stream
// rescale, KV-shared attention, the mask adjustment, "global_attention" layers, sanitizing,
// the empty prompt and the programming-error stops.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <random>

#include "gemma3n_test_configuration.h"
#include "models/gemma/gemma3n_text.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "platform/log/log.h"
#include "runtime/cache/attention_with_cache_update.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/prefill_parameters.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/nn/activations.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using gemma3n_test::decoded;
using gemma3n_test::layerTypes;
using gemma3n_test::tinyText;
using test_models::maxAbsDifference;

// Runs the parts of the Gemma 3n text model on tiny configurations. A test usually takes
// tinyText(), overrides some keys, decodes the result and builds a model or a single layer;
// randomize() then fills in repeatable weights. Results are held against stored NumPy values, a
// second run or model that must agree, or the same formula written out in the test. Several tests
// also check that a wrong position, mask or clip does change the result, so that a loose tolerance
// cannot hide a mistake. Caches keep their offset between calls, so runs to be compared start from
// fresh ones.
const char* S = "sliding_attention";
const char* F = "full_attention";

// Every parameter redrawn (norm weights around 1), so that no branch is silently zero.
void randomize(nn::Module& model, uint64_t seed) {
  // The seed fixes the whole sequence of draws: two models with the same parameters and the same
  // seed get equal weights. The mask test relies on this.
  auto key = mx::random::key(seed);
  WeightMap weights;
  for (const auto& [name, p] : model.parameterMap()) {
    // One half of the split draws this parameter and the other carries on. Reusing a single key
    // would give parameters of equal shape the same values.
    auto [a, b] = mx::random::split(key);
    key = a;
    auto drawn = mx::random::uniform(-0.3f, 0.3f, p.shape(), mx::float32, b);
    // Norm weights multiply the signal, so they are drawn from 0.7 to 1.3 and not around zero,
    // where they would nearly switch a branch off.
    weights.emplace(name, name.ends_with("norm.weight") ? mx::add(drawn, mx::array(1.0f)) : drawn);
  }
  model.update(weights);
  // MLX is lazy: evaluating here settles the weights once, instead of leaving the random draws to
  // the first forward pass.
  std::vector<mx::array> arrays;
  for (auto& [name, p] : model.parameterMap()) arrays.push_back(p);
  mx::eval(arrays);
}

std::shared_ptr<Gemma3nTextModel> tinyModel(const JSONObject& text, uint64_t seed = 1) {
  auto model = std::make_shared<Gemma3nTextModel>(decoded(text));
  randomize(*model, seed);
  return model;
}

// A batch of one sequence. The type is signed because a test passes -1 as an id. The array copies
// the tokens, so the vector may end with the call.
mx::array ids(std::vector<int> tokens) {
  return mx::array(tokens.data(), {1, static_cast<int>(tokens.size())}, mx::int32);
}

// The list is flat, in row-major order, and must hold as many numbers as `shape` asks for, since
// the array is filled from that many values.
mx::array floats(const JSONValue& list, const mx::Shape& shape) {
  std::vector<float> values;
  for (size_t i = 0; i < list.size(); ++i) values.push_back(static_cast<float>(list[i].asDouble()));
  return mx::array(values.data(), shape, mx::float32);
}

JSONValue numpyReference() {
  return readJSON5File(std::filesystem::path(CORLITH_SOURCE_DIR) /
                       "tests/gemma3n/data/numpy_reference.json");
}

// Largest difference relative to the largest reference value.
float relativeDifference(const mx::array& a, const mx::array& reference) {
  // The second argument sets the scale, so the order matters and the reference must not be all
  // zeros. With a peak of 20, a difference of 0.2 counts as 0.01.
  return maxAbsDifference(a, reference) / mx::max(mx::abs(reference)).item<float>();
}

TEST(Gemma3nCaches, SharedLayersBorrowTheLastEarlierCacheOfTheirType) {
  auto text = tinyText();
  text.set("num_hidden_layers", int64_t{8});
  // With four of the eight layers shared, layers 0 to 3 own caches and 4 to 7 borrow.
  text.set("layer_types", layerTypes({S, S, S, F, S, S, S, F}));
  text.set("num_kv_shared_layers", int64_t{4});
  Gemma3nTextModel shared(decoded(text));
  // Sliding layers 4, 5 and 6 all borrow cache 2, the last sliding one below the shared layers,
  // not 0 or 1. Full layer 7 borrows cache 3.
  EXPECT_EQ(shared.languageModel->layerIdxToCacheIdx, (std::vector<int>{0, 1, 2, 3, 2, 2, 2, 3}));
  auto caches = shared.newCache(nullptr);
  ASSERT_EQ(caches.size(), 4u);
  for (int i : {0, 1, 2}) {
    auto ring = std::dynamic_pointer_cast<RotatingKVCache>(caches[i]);
    ASSERT_TRUE(ring) << i;
    // The ring is as long as the sliding window of the tiny configuration, 4 tokens.
    EXPECT_EQ(ring->maxCacheSize(), 4);
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[3]));
  EXPECT_EQ(shared.languageModel->firstSlidingIdx, 0);
  EXPECT_EQ(shared.languageModel->firstFullIdx, 3);
  EXPECT_EQ(shared.loraLayers().size(), 8u);

  text.set("num_kv_shared_layers", int64_t{0});
  Gemma3nTextModel own(decoded(text));
  // With nothing shared the map is the identity, and there are as many caches as layers.
  EXPECT_EQ(own.languageModel->layerIdxToCacheIdx, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(own.newCache(nullptr).size(), 8u);

  // No full-attention layer before the shared ones: a shared full layer has no cache of its
  // kind to read (the reference refuses it too).
  auto late = tinyText();
  late.set("num_kv_shared_layers", int64_t{1});
  EXPECT_THROW(Gemma3nTextModel{decoded(late)}, ModelFactoryError);

  // A window of zero or less cannot size a ring, so the sliding layers get one of 4096 tokens.
  for (int64_t window : {0, -3}) {
    auto wide = tinyText();
    wide.set("sliding_window", window);
    auto ring = std::dynamic_pointer_cast<RotatingKVCache>(
        Gemma3nTextModel(decoded(wide)).newCache(nullptr)[0]);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->maxCacheSize(), 4096);
  }
}

TEST(Gemma3nPerLayerInputs, IdsOutsideThePerLayerVocabularyTakeRowZero) {
  auto model = tinyModel(tinyText());
  auto& lm = *model->languageModel;
  auto parts = lm.getPerLayerInputs(ids({0, -1, 30, 39, 5}));  // per-layer vocabulary 30
  // The axes are batch, position, layer and per-layer width: one sequence, five ids, four layers,
  // eight values each.
  ASSERT_EQ(parts.shape(), (mx::Shape{1, 5, 4, 8}));
  auto at = [&](int i) { return mx::take(parts, i, 1); };
  // Ids -1, 30 and 39 lie outside 0 to 29 and must match id 0 exactly, since they read the very
  // same row. Id 5 is in range and has to differ, which shows that the lookup does not return row
  // 0 for everything.
  for (int i : {1, 2, 3}) EXPECT_EQ(maxAbsDifference(at(i), at(0)), 0.0f) << i;
  EXPECT_GT(maxAbsDifference(at(4), at(0)), 1e-3f);
  // The main embedding still reads id 39 itself.
  auto logits = model->callAsFunction(ids({39, 5}), {});
  auto other = model->callAsFunction(ids({0, 5}), {});
  // Ids 39 and 0 share a per-layer row, so a difference in the logits at position 0 can only come
  // from the main embedding.
  EXPECT_GT(maxAbsDifference(mx::take(logits, 0, 1), mx::take(other, 0, 1)), 1e-4f);
}

TEST(Gemma3nMLPSparsity, GaussianTopKAgainstNumPy) {
  auto ref = numpyReference()["gelu_topk"];
  auto text = tinyText();
  // One entry per layer: only layer 0 is sparse, so the MLP built for index 1 serves as the dense
  // case.
  text.set("activation_sparsity_pattern",
           JSONArray{JSONValue(0.95), JSONValue(0.0), JSONValue(0.0), JSONValue(0.0)});
  auto c = decoded(text);
  Gemma3nMLP sparse(c, 0), dense(c, 1);
  ASSERT_TRUE(sparse.stdMultiplier);
  // 1.6448536 is the point below which 95% of a standard normal distribution lies, matching the
  // sparsity of 0.95. A sparsity of 0.0 gives no multiplier at all, and the dense MLP skips the
  // cut.
  EXPECT_NEAR(sparse.stdMultiplier->item<float>(), 1.6448536f, 1e-6f);
  EXPECT_NEAR(sparse.stdMultiplier->item<float>(), ref["std_multiplier"].asDouble(), 1e-6);
  EXPECT_FALSE(dense.stdMultiplier);

  mx::Shape shape{2, 3, 48};
  auto y = Gemma3nMLP::geluTopK(floats(ref["x"], shape), *sparse.stdMultiplier);
  EXPECT_LT(maxAbsDifference(y, floats(ref["y"], shape)), 1e-5f);
  // About 5% of each row survives.
  EXPECT_LE(mx::sum(mx::greater(y, mx::array(0.0f))).item<int>(), 6 * 5);

  // Without sparsity the MLP is the plain tanh-GELU gated MLP.
  randomize(dense, 3);
  // Drawn without a key, so the values are not fixed by this test. That does no harm, because both
  // sides of the comparison use the same x.
  auto x = mx::random::normal({1, 3, 32});
  auto expected = (*dense.downProj)(
      mx::multiply(nn::geluApproximate((*dense.gateProj)(x)), (*dense.upProj)(x)));
  EXPECT_LT(maxAbsDifference(dense(x), expected), 1e-6f);
}

TEST(Gemma3nAltUp, PredictionAndCorrectionAgainstNumPyWithTheClip) {
  auto ref = numpyReference()["altup"];
  // Number of streams, batch, length and width. They differ from one another, so a mixed-up axis
  // does not go unnoticed.
  const int n = 3, B = 2, L = 3, H = 8;
  Gemma3nTextConfiguration c;
  c.hiddenSize = H;
  c.altupNumInputs = n;
  c.altupActiveIdx = 1;
  c.altupCoefClip = 120.0f;
  // The prediction weight has n * n = 9 rows, a full stream-to-stream matrix for each of the 3
  // router outputs; the correction weight has one row per stream.
  WeightMap weights{{"prediction_coefs.weight", floats(ref["prediction_coefs"], {n * n, n})},
                    {"correction_coefs.weight", floats(ref["correction_coefs"], {n, n})},
                    {"modality_router.weight", floats(ref["modality_router"], {n, H})},
                    {"router_norm.weight", floats(ref["router_norm"], {H})},
                    {"correct_output_scale", mx::zeros({H})}};
  auto streams = floats(ref["streams"], {n, B, L, H});
  auto activated = floats(ref["activated"], {B, L, H});
  auto predicted = floats(ref["predicted"], {n, B, L, H});
  auto corrected = floats(ref["corrected"], {n, B, L, H});

  Gemma3nAltUp clipped(c);
  clipped.update(weights);
  EXPECT_LT(relativeDifference(clipped.predict(streams), predicted), 1e-5f);
  // Starts from the reference prediction and not from the output of predict(), so an error in one
  // step does not spread to the other.
  EXPECT_LT(relativeDifference(clipped.correct(predicted, activated), corrected), 1e-5f);
  // The clip works on a copy: the weights stay as loaded.
  EXPECT_EQ(mx::max(clipped.parameterMap().at("prediction_coefs.weight")).item<float>(), 150.0f);

  // ±150 acts as ±120: the same as weights written at ±120.
  auto at120 = weights;
  // The copy already holds this name, and emplace() would keep the old value, so the entry has to
  // be overwritten.
  at120.insert_or_assign(
      "prediction_coefs.weight",
      mx::clip(weights.at("prediction_coefs.weight"), mx::array(-120.0f), mx::array(120.0f)));
  at120.insert_or_assign(
      "correction_coefs.weight",
      mx::clip(weights.at("correction_coefs.weight"), mx::array(-120.0f), mx::array(120.0f)));
  // Clearing the limit affects only modules built from here on. `clipped` has already been checked
  // with its 120.
  c.altupCoefClip.reset();
  Gemma3nAltUp unclipped(c);
  unclipped.update(at120);
  EXPECT_LT(relativeDifference(unclipped.predict(streams), predicted), 1e-5f);
  unclipped.update(weights);  // no clip: the 150s count in full
  // Shows that the stored weights do reach past the limit: were they all within 120, the
  // comparisons above would pass without a clip.
  EXPECT_GT(relativeDifference(unclipped.predict(streams), predicted), 1e-2f);
  EXPECT_GT(relativeDifference(unclipped.correct(predicted, activated), corrected), 1e-2f);
}

TEST(Gemma3nStreams, RescaleIgnoresTheProjectionsMagnitudeAndOneStreamHasNone) {
  auto text = tinyText();
  text.set("altup_num_inputs", int64_t{3});
  auto model = tinyModel(text);
  auto prompt = ids({3, 14, 15, 9, 26, 5});
  auto logits = model->callAsFunction(prompt, model->newCache(nullptr));
  // Streams 1 and up are rescaled to stream 0's magnitude, however small the projections'
  // outputs (far below a mean square of 1e-5).
  WeightMap tiny;
  // Scales the outputs of both sets of projections by one millionth, and so their mean square by
  // 1e-12. Only the direction of the streams is left to carry the result.
  for (const auto& [name, p] : model->parameterMap())
    if (name.find("altup_projections") != std::string::npos ||
        name.find("altup_unembed_projections") != std::string::npos)
      tiny.emplace(name, mx::multiply(p, mx::array(1e-6f)));
  // Three streams need two projections in and two out. The count also guards the name search: if
  // it matched nothing, the test would compare the model with itself.
  ASSERT_EQ(tiny.size(), 4u);
  // The map names only four parameters and the others keep their values, so the update runs
  // without verification.
  model->update(tiny, nn::UpdateVerification::none());
  auto small = model->callAsFunction(prompt, model->newCache(nullptr));
  EXPECT_LT(relativeDifference(small, logits), 1e-4f);

  text.set("altup_num_inputs", int64_t{1});
  auto single = tinyModel(text);
  // A single stream has nothing to be projected to or averaged with, so no projection weights may
  // exist. There is no reference for this case; the run only has to give finite logits.
  for (const auto& [name, p] : single->parameterMap())
    EXPECT_EQ(name.find("altup_projections"), std::string::npos) << name;
  EXPECT_TRUE(single->languageModel->altupProjections.empty());
  auto out = single->callAsFunction(prompt, single->newCache(nullptr));
  EXPECT_TRUE(mx::all(mx::isfinite(out)).item<bool>());
}

// Layers 2 and 3 of a [s, s, s, f] stack with two shared layers read the caches of layers 1
// and 0.
struct SharedAttention : ::testing::Test {
  SharedAttention() {
    // Only the two attention layers are built, never a model. With four layers and two shared,
    // index 1 owns its keys and index 2 is the first shared layer.
    auto text = tinyText();
    text.set("num_kv_shared_layers", int64_t{2});
    text.set("head_dim", int64_t{32});  // a width quantized caches take
    config = decoded(text);
    source = std::make_shared<Gemma3nAttention>(config, 1);
    shared = std::make_shared<Gemma3nAttention>(config, 2);
    // Different seeds keep the projections of the two layers apart, so using the source's weights
    // for the shared queries would show.
    randomize(*source, 5);
    randomize(*shared, 6);
  }
  // What the shared layer must compute: its queries rotated at `position`, over the cache's keys.
  mx::array expected(const mx::array& y, const KVCache& cache, int position,
                     const AttentionMaskMode& mask) const {
    // Two heads of width 32 are split off and normalized, then moved ahead of the length axis,
    // because the rotation counts positions along the second-to-last axis.
    const int L = y.shape(1);
    auto q = (*shared->qNorm)(mx::reshape((*shared->qProj)(y), {1, L, 2, 32}));
    q = (*shared->rope)(mx::transpose(q, {0, 2, 1, 3}), position);
    // Takes entries 0 and 1 of the state as keys and values, which holds for the plain cache but
    // not for a quantized one. The attention call gets a null cache, so nothing is appended to it.
    auto state = cache.state();
    auto out = attentionWithCacheUpdate(q, state[0], state[1], nullptr, 1.0f, mask);
    // Joins the heads again, 2 * 32 = 64 values per position, before the output projection.
    return (*shared->oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {1, L, -1}));
  }
  Gemma3nTextConfiguration config;
  std::shared_ptr<Gemma3nAttention> source, shared;
};

TEST_F(SharedAttention, ReadsTheSourceCacheAtItsNewPositionsWithoutUpdatingIt) {
  ASSERT_FALSE(source->isKvSharedLayer);
  ASSERT_TRUE(shared->isKvSharedLayer);
  KVCacheSimple cache;
  auto x = mx::random::normal({1, 5, 32}, mx::float32, mx::random::key(1));
  auto y = mx::random::normal({1, 5, 32}, mx::float32, mx::random::key(2));
  (*source)(x, AttentionMaskMode::causal(), &cache);
  // Taken after the source has run and before the shared layer does, so the later comparison shows
  // whether the shared call changed the keys.
  auto keys = cache.state()[0];
  auto out = (*shared)(y, AttentionMaskMode::causal(), &cache);
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_TRUE(mx::array_equal(cache.state()[0], keys).item<bool>());
  // The cache already stands at offset 5 when the shared layer runs, but its five queries belong
  // to positions 0 to 4. They are rotated from 5 - 5 = 0.
  EXPECT_LT(maxAbsDifference(out, expected(y, cache, 0, AttentionMaskMode::causal())), 1e-6f);

  // A decode step: the source appends position 5, the shared queries rotate at 5, not 6.
  (*source)(mx::take(x, mx::array({4}), 1), AttentionMaskMode::none(), &cache);
  auto step = mx::take(y, mx::array({2}), 1);
  auto decoded = (*shared)(step, AttentionMaskMode::none(), &cache);
  EXPECT_EQ(cache.offset(), 6);
  // The source has moved the offset to 6, and one query makes the position 6 - 1 = 5. Rotating at
  // the raw offset would put it one place too far, and the next check shows that this is visible.
  EXPECT_LT(maxAbsDifference(decoded, expected(step, cache, 5, AttentionMaskMode::none())), 1e-6f);
  EXPECT_GT(maxAbsDifference(decoded, expected(step, cache, 6, AttentionMaskMode::none())), 1e-4f);
}

// A shared layer has no key/value projections: without its source layer's keys it cannot run
// (the model gives a call without caches caches of its own for this).
TEST_F(SharedAttention, WithoutItsSourceKeysItIsRefused) {
  EXPECT_FALSE(shared->kProj);
  EXPECT_TRUE(source->kProj);
  KVCacheSimple empty;
  auto y = mx::random::normal({1, 5, 32}, mx::float32, mx::random::key(3));
  // A cache that nothing was written to is refused just like no cache at all. This is why the
  // source layer must run before the layers that borrow from it.
  EXPECT_THROW((*shared)(y, AttentionMaskMode::causal(), &empty), ModelFactoryError);
  EXPECT_THROW((*shared)(y, AttentionMaskMode::causal(), nullptr), ModelFactoryError);
  // The refused call must leave the cache as it was.
  EXPECT_EQ(empty.offset(), 0);
}

// A quantized cache's state is packed words and scales: the shared layer attends over the
// quantized keys instead of taking the packed words for keys.
TEST_F(SharedAttention, AQuantizedSourceCacheIsReadAsKeysAndValues) {
  KVCacheSimple plain;
  // Groups of 32 values at 8 bits. The fixture's head width of 32 fills one whole group.
  QuantizedKVCache quantized(32, 8, QuantizationMode::affine);
  auto x = mx::random::normal({1, 6, 32}, mx::float32, mx::random::key(4));
  auto y = mx::random::normal({1, 6, 32}, mx::float32, mx::random::key(5));
  (*source)(x, AttentionMaskMode::causal(), &plain);
  (*source)(x, AttentionMaskMode::causal(), &quantized);
  // The plain cache got the same x from the same source layer, so the two results differ only by
  // the rounding of the 8-bit keys and values. That is what the tolerance of 2e-2 allows for.
  auto reference = (*shared)(y, AttentionMaskMode::causal(), &plain);
  auto out = (*shared)(y, AttentionMaskMode::causal(), &quantized);
  EXPECT_EQ(quantized.offset(), 6);
  EXPECT_LT(relativeDifference(out, reference), 2e-2f);
}

// A given mask serves every layer in place of both built masks: with the causal mode the
// 4-token window no longer limits the sliding layers over a 6-token prompt. A cache list too
// short for a layer leaves that layer without a cache.
TEST(Gemma3nMask, AGivenMaskReplacesBothBuiltMasksAndShortCacheListsRun) {
  auto narrow = tinyText(), wide = tinyText();
  wide.set("sliding_window", int64_t{64});
  // Same seed and same parameter shapes, so the weights are equal and the two models differ only
  // in their window, 4 against 64 tokens.
  auto a = tinyModel(narrow, 4), b = tinyModel(wide, 4);
  auto prompt = ids({3, 1, 4, 1, 5, 9});
  auto given =
      a->callAsFunction(prompt, std::nullopt, AttentionMaskMode::causal(), a->newCache(nullptr));
  auto built = a->callAsFunction(prompt, a->newCache(nullptr));
  auto windowless = b->callAsFunction(prompt, b->newCache(nullptr));
  EXPECT_LT(maxAbsDifference(given, windowless), 1e-5f);
  // Without this, the match above would prove nothing: with a window of 4, the last positions of
  // the 6-token prompt lose sight of the first tokens.
  EXPECT_GT(maxAbsDifference(built, windowless), 1e-4f);

  auto caches = a->newCache(nullptr);
  // Leaves caches for layers 0 and 1 only. The call must still finish, and the caches that are
  // there must still take all 6 tokens.
  caches.resize(2);
  auto shortList = a->callAsFunction(prompt, caches);
  EXPECT_TRUE(mx::all(mx::isfinite(shortList)).item<bool>());
  EXPECT_EQ(caches[1]->offset(), 6);
}

TEST(Gemma3nMask, ArraysWiderThanTheKeysAreCutAndOtherMasksPass) {
  auto wide = mx::ones({3, 7}, mx::bool_);
  // Three queries over seven keys are cut to five on the last axis; the query axis stays. A mask
  // that already fits keeps its shape, and the modes without an array pass through, having nothing
  // to cut.
  auto cut = gemma3nAdjustedAttentionMask(AttentionMaskMode::array(wide), 5);
  ASSERT_TRUE(cut.isArray());
  EXPECT_EQ(cut.maskArray().shape(), (mx::Shape{3, 5}));
  EXPECT_EQ(gemma3nAdjustedAttentionMask(AttentionMaskMode::array(wide), 7).maskArray().shape(),
            (mx::Shape{3, 7}));
  EXPECT_TRUE(gemma3nAdjustedAttentionMask(AttentionMaskMode::causal(), 2).isCausal());
  EXPECT_TRUE(gemma3nAdjustedAttentionMask(AttentionMaskMode::none(), 2).isNone());
}

std::filesystem::path tinyFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/gemma3n/data/gemma3n";
}

// The tiny folder with layer 1 (not shared) given another type.
std::filesystem::path retyped(const test_support::ScratchFolder& scratch, const std::string& type) {
  // The folder is named after the type, so one scratch folder can hold several variants side by
  // side.
  auto target = scratch / type;
  std::filesystem::create_directories(target);
  std::filesystem::copy_file(tinyFolder() / "model.safetensors", target / "model.safetensors");
  auto config = readJSON5File(tinyFolder() / "config.json").asObject();
  // The nested object and the list are taken out as copies, so each changed copy has to be set
  // back, the list into `text` and `text` into `config`.
  auto text = config.find("text_config")->asObject();
  JSONArray types = text.find("layer_types")->asArray();
  types[1] = type;
  text.set("layer_types", types);
  config.set("text_config", text);
  test_support::writeText(target / "config.json", writeJSON(JSONValue(config)));
  return target;
}

// A global layer has a full cache and the global rotary base; it must have the full mask too,
// or past the 6-token window its mask would not fit its cache.
TEST(Gemma3nGlobalAttention, PastTheWindowEqualsFullAttention) {
  test_support::ScratchFolder scratch;
  auto global = loadTextModel(retyped(scratch, "global_attention"));
  auto full = loadTextModel(retyped(scratch, "full_attention"));
  // Twelve tokens against a window of 6: the 9-token prompt already passes the window, and three
  // single steps follow over caches that hold more than six tokens.
  std::vector<int> tokens = {11, 48, 85, 122, 159, 196, 233, 14, 51, 88, 125, 162};
  auto run = [&](LanguageModel& model) {
    auto cache = model.newCache(nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache[1]));
    std::vector<int> head(tokens.begin(), tokens.begin() + 9);
    // Taking index 0 drops the batch axis, leaving one row per position. The prompt's 9 rows and
    // the 3 single rows join to 12, so prompt and decoding are compared together.
    std::vector<mx::array> out{mx::take(model.callAsFunction(ids(head), cache), 0, 0)};
    for (size_t i = 9; i < tokens.size(); ++i)
      out.push_back(mx::take(model.callAsFunction(ids({tokens[i]}), cache), 0, 0));
    return mx::concatenate(out, 0);
  };
  // Both folders hold the same weights, so any difference comes from how the two type names are
  // treated.
  EXPECT_LT(maxAbsDifference(run(*global.model), run(*full.model)), 1e-5f);
}

TEST(Gemma3nSanitize, KeepsTheLanguageModelAndCutsTheEmbeddingToTheVocabulary) {
  Gemma3nTextModel model(decoded(tinyText()));  // vocabulary 40
  auto z = [](int rows, int cols) { return mx::zeros({rows, cols}); };
  // Zeros are enough, because only names and shapes are checked. Of twelve entries six are kept:
  // the vision, audio and multimodal embedding weights go, and so do both spellings of the head.
  auto out = model.sanitize({
      {"model.language_model.layers.0.mlp.gate_proj.weight", z(48, 32)},
      {"model.language_model.embed_tokens.weight", z(48, 4)},
      {"model.language_model.embed_tokens.scales", z(48, 1)},
      {"model.language_model.embed_tokens.biases", z(48, 1)},
      {"model.language_model.embed_tokens_per_layer.weight", z(50, 32)},
      {"language_model.norm.weight", mx::zeros({32})},
      {"model.vision_tower.timm_model.stem.conv.weight", z(2, 2)},
      {"model.audio_tower.conformer.0.weight", z(2, 2)},
      {"model.embed_vision.embedding_projection.weight", z(2, 2)},
      {"model.embed_audio.embedding.weight", z(2, 2)},
      {"lm_head.weight", z(48, 32)},
      {"language_model.lm_head.weight", z(48, 32)},
  });
  // The leading "model." is gone where there was one. Only the main embedding shrinks from 48 to
  // 40 rows, its scales and biases with it; the projection that also has 48 rows and the per-layer
  // table of 50 stay whole.
  std::map<std::string, mx::Shape> expected = {
      {"language_model.layers.0.mlp.gate_proj.weight", {48, 32}},
      {"language_model.embed_tokens.weight", {40, 4}},
      {"language_model.embed_tokens.scales", {40, 1}},
      {"language_model.embed_tokens.biases", {40, 1}},
      {"language_model.embed_tokens_per_layer.weight", {50, 32}},
      {"language_model.norm.weight", {32}},
  };
  // The loop below looks for expected names only, so this count is what catches an entry that
  // should have been dropped.
  EXPECT_EQ(out.size(), expected.size());
  for (const auto& [key, shape] : expected) {
    ASSERT_TRUE(out.count(key)) << key;
    EXPECT_EQ(out.at(key).shape(), shape) << key;
  }
}

TEST(Gemma3nBatch, TwoSequencesEqualEachAlone) {
  auto model = tinyModel(tinyText(), 9);
  // Both sequences have seven tokens, so no padding is needed. The second includes 35, which lies
  // outside the per-layer vocabulary of 30.
  std::vector<int> a = {1, 2, 3, 4, 5, 6, 7}, b = {9, 8, 35, 6, 0, 22, 3};
  std::vector<int> both(a);
  both.insert(both.end(), b.begin(), b.end());
  auto batch =
      model->callAsFunction(mx::array(both.data(), {2, 7}, mx::int32), model->newCache(nullptr));
  auto alone = [&](const std::vector<int>& t) {
    return model->callAsFunction(ids(t), model->newCache(nullptr));
  };
  // Indexing with a one-element array keeps the batch axis, so the shape matches that of the
  // single run. A plain integer would drop it.
  EXPECT_LT(maxAbsDifference(mx::take(batch, mx::array({0}), 0), alone(a)), 1e-5f);
  EXPECT_LT(maxAbsDifference(mx::take(batch, mx::array({1}), 0), alone(b)), 1e-5f);
}

// bfloat16 weights keep the activations in bfloat16 (the float32 steps convert back) and stay
// close to the float32 model.
TEST(Gemma3nPrecision, BFloat16WeightsRunInBFloat16) {
  auto model = tinyModel(tinyText(), 12);
  auto prompt = ids({3, 14, 15, 9, 26, 5, 35});
  auto reference = model->callAsFunction(prompt, model->newCache(nullptr));
  // Covers every parameter: one left in float32 would promote the results that it touches.
  WeightMap half;
  for (const auto& [name, p] : model->parameterMap())
    half.emplace(name, mx::astype(p, mx::bfloat16));
  model->update(half);
  auto logits = model->callAsFunction(prompt, model->newCache(nullptr));
  EXPECT_EQ(logits.dtype(), mx::bfloat16);
  // bfloat16 keeps only 8 significant bits and the error adds up over the layers, so the bound is
  // 5% of the largest logit.
  EXPECT_LT(relativeDifference(mx::astype(logits, mx::float32), reference), 5e-2f);
}

TEST(Gemma3nPrepare, EmptyPromptIsANoticeNeverStandardOutput) {
  Gemma3nTextModel model(decoded(tinyText()));
  auto cache = model.newCache(nullptr);
  std::vector<std::string> notices;
  // The sink writes into a local vector through a reference, so it has to be removed before the
  // test ends. It goes ahead of the checks because ASSERT_TRUE can return early.
  log::setNoticeSink([&](std::string_view line) { notices.emplace_back(line); });
  ::testing::internal::CaptureStdout();
  auto result = model.prepare(LMInput(mx::zeros({0}, mx::int32)), cache, std::nullopt, {});
  std::string printed = ::testing::internal::GetCapturedStdout();
  log::setNoticeSink(nullptr);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(notices, std::vector<std::string>{"Warning: Preparing with empty prompt tokens."});
  ASSERT_TRUE(result.isTokens());
  // The empty prompt comes back as tokens, without an error and without a mask.
  EXPECT_EQ(result.tokens().tokens.size(), 0u);
  EXPECT_FALSE(result.tokens().mask);
}

TEST(Gemma3nDeathTest, ProgrammingErrorsStopWithTheirMessages) {
  Gemma3nTextModel model(decoded(tinyText()));
  auto& lm = *model.languageModel;
  // EXPECT_DEATH runs the statement in a child process, so the model is still usable for the next
  // check. The input has two streams of one 3-token sequence, and the last argument is the absent
  // per-layer input.
  EXPECT_DEATH(
      (*lm.layers[0])(mx::zeros({2, 1, 3, 32}), AttentionMaskMode::none(), nullptr, std::nullopt),
      "per_layer_input is required but was nil. This should never happen in normal "
      "operation.");
  EXPECT_DEATH(lm(std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt),
               "Either inputs or inputsEmbeds must be provided");
  // Embeddings can replace the ids for the main input, but the per-layer inputs are looked up by
  // id. Without ids, the caller has to pass them as well.
  EXPECT_DEATH(lm(std::nullopt, mx::zeros({1, 3, 32}), std::nullopt, {}, std::nullopt),
               "Cannot generate per layer inputs without input ids");
}

}  // namespace
}  // namespace corlith
