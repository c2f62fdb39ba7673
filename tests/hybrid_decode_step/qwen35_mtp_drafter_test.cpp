// The Qwen3.5 multi-token-prediction drafter: what each member feeds the predictor, the seed
// hand-out, the commit's trimming, the borrowed embedding and head, and speculative decoding
// with it on a folder carrying "mtp." weights.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include "models/hybrid/qwen35.h"
#include "models/hybrid/qwen35_mtp.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/logit_sampler.h"
#include "runtime/generation/mtp_speculative_token_iterator.h"
#include "runtime/generation/speculative_decoding_telemetry.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/record_decoding.h"
#include "tests/hybrid_decode_step/qwen35_mtp_fixture.h"

// gcc 12 reports the prepared result's variant as maybe uninitialised where a fake model
// returns logits through PrepareResult::logits; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;
using namespace hyfast_test;

// Both models are built from one configuration, so the drafter's hidden size and vocabulary fit
// the embedding and head it borrows from the target in the calls below.
struct Pair {
  std::shared_ptr<Qwen35TextModel> target;
  std::shared_ptr<Qwen35MTPDraftModel> drafter;
};

// The fixed seed, and the left-to-right order of a braced initialiser, give both models the same
// weights on every call, so the target always draws first.
Pair pair(const std::string& extra = "") {
  mx::random::seed(7);
  auto c = smallTextConfiguration(extra);
  // The `false` says the norms are not preconverted, which makes `sanitize` shift them.
  Pair p{std::make_shared<Qwen35TextModel>(c), std::make_shared<Qwen35MTPDraftModel>(c, false)};
  p.target->train(false);
  p.drafter->train(false);
  return p;
}

// Runs the whole row on a new cache, so positions start at 0, and applies the final norm by hand.
// The result is the hidden state that the drafter's calls take, one row per token.
mx::array hiddenOf(Qwen35TextModel& target, const mx::array& tokens) {
  return (*target.model->norm)(target.model->forward(tokens, target.newCache(nullptr), false));
}

// Slices instead of indexing so that the sequence axis stays: {1, 5, 64} becomes {1, 1, 64}, the
// shape the predictor and the head work on.
mx::array lastRow(const mx::array& x) {
  return mx::slice(x, {0, x.shape(1) - 1, 0}, {x.shape(0), x.shape(1), x.shape(2)});
}

// A target of the wrong type. The drafter reports its `typeName` in the error, and `prepare` is
// here only because the interface demands it.
class FakeTarget : public LanguageModel {
 public:
  std::string typeName() const override { return "FakeTarget"; }
  PrepareResult prepare(const LMInput&, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters&) override {
    return PrepareResult::logits(LMOutput(mx::array(0)));
  }
};

TEST(Qwen35MTPDrafter, PreparationFeedsTheShiftedPromptAndSeeds) {
  auto [target, drafter] = pair();
  ArgMaxSampler sampler;
  auto prompt = tokens({3, 9, 4, 11, 20});
  auto hidden = hiddenOf(*target, prompt);
  auto state = drafter->makeState(nullptr);
  drafter->prepareDrafterState(*target, prompt, hidden, tokens({42}), std::nullopt, state, sampler);
  // Five pairs were fed: the prompt without its first token, then the sampled 42, so the position
  // and the cache both stand at 5.
  EXPECT_EQ(state.nextPosition, 5);
  EXPECT_EQ(state.proposalAppended, 0);
  EXPECT_EQ(state.cache[0]->offset(), 5);
  ASSERT_TRUE(state.seedToken && state.seedHidden);
  EXPECT_EQ(state.seedToken->shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(state.seedHidden->shape(), (mx::Shape{1, 1, 64}));

  // The same predictor call by hand: [t2..tL, b] beside hidden 0..L-1, from position 0.
  auto expected = (*drafter->mtp)((*target->model->embedTokens)(tokens({9, 4, 11, 20, 42})), hidden,
                                  drafter->mtp->newCache(), 0);
  // The seed's hidden state is the predictor's output at the last position, not the target's.
  EXPECT_LT(maxAbsDifference(*state.seedHidden, lastRow(expected)), 1e-5f);
  // The target's own head turns the predictor's output into logits, and the argmax matches what
  // the greedy sampler picked.
  auto head = target->logits(lastRow(expected));
  EXPECT_EQ(state.seedToken->item<int>(), mx::argmax(head, -1).item<int>());

  // The first block is the seed alone, even when four positions are asked for.
  const int seed = state.seedToken->item<int>();
  auto block = drafter->draftBlock(*target, tokens({42}), lastRow(hidden), {}, std::nullopt, 5, 4,
                                   state, sampler);
  EXPECT_EQ(block.shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(block.item<int>(), seed);
  EXPECT_FALSE(state.seedToken || state.seedHidden);
  // Handing out the seed runs no predictor step, so nothing is appended and a later commit has
  // nothing to trim.
  EXPECT_EQ(state.proposalAppended, 0);
  EXPECT_EQ(state.cache[0]->offset(), 5);

  // An empty prompt leaves the state as it was.
  auto fresh = drafter->makeState(nullptr);
  drafter->prepareDrafterState(*target, mx::zeros({1, 0}, mx::int32), hidden, tokens({42}),
                               std::nullopt, fresh, sampler);
  // The hidden states passed here still hold five rows, so it is the empty prompt alone that stops
  // the preparation.
  EXPECT_EQ(fresh.nextPosition, 0);
  EXPECT_FALSE(fresh.seedToken);
}

TEST(Qwen35MTPDrafter, CommitFeedsAcceptedTokensAndTrimsRejectedOnes) {
  auto [target, drafter] = pair();
  ArgMaxSampler sampler;
  auto prompt = tokens({3, 9, 4, 11});
  auto hidden = hiddenOf(*target, prompt);
  // One pass over the prompt and two more tokens. Rows 4 and 5 belong to the added tokens and
  // serve as the target's verification output; the commit gets its tokens separately, so 21 need
  // not equal the drafted seed.
  auto verify = hiddenOf(*target, tokens({3, 9, 4, 11, 20, 21}));
  auto verifyHidden = mx::slice(verify, {0, 4, 0}, {1, 6, 64});  // two verification positions

  // (0 appended, 1 accepted): the seed and the final token, hidden 0 and 1, two positions on.
  auto state = drafter->makeState(nullptr);
  drafter->prepareDrafterState(*target, prompt, hidden, tokens({20}), std::nullopt, state, sampler);
  auto reference = state.cache;
  // The list holds shared pointers, so copying it alone would let the commit advance the reference
  // as well. Each entry is cloned while it still stands at offset 4.
  for (auto& c : reference) c = c->copy();
  auto seed = drafter->draftBlock(*target, tokens({20}), lastRow(hidden), {}, std::nullopt, 4, 2,
                                  state, sampler);
  drafter->commitDrafterState(*target, verifyHidden, seed, 1, tokens({33}), std::nullopt, state,
                              sampler);
  // Four prompt positions plus the accepted seed and the final token make 6.
  EXPECT_EQ(state.nextPosition, 6);
  EXPECT_EQ(state.cache[0]->offset(), 6);
  auto fed = mx::concatenate({seed, tokens({33})}, 1);
  // Replays the commit by hand from position 4 on the cloned cache: the seed goes with row 0 and
  // token 33 with row 1.
  auto expected = (*drafter->mtp)((*target->model->embedTokens)(fed), verifyHidden, reference, 4);
  ASSERT_TRUE(state.seedHidden);
  EXPECT_LT(maxAbsDifference(*state.seedHidden, lastRow(expected)), 1e-5f);
  EXPECT_EQ(state.proposalAppended, 0);

  // (1 appended, 0 accepted): one position trimmed, only the final token fed with hidden 0.
  state.seedToken.reset();
  state.seedHidden.reset();
  // Taken at offset 6, before the draft, so it shows the cache as it must be once the rejected
  // position is trimmed.
  auto before = state.cache;
  for (auto& c : before) c = c->copy();
  auto drafted = drafter->draftBlock(*target, tokens({33}), lastRow(verifyHidden), {}, std::nullopt,
                                     6, 2, state, sampler);
  EXPECT_EQ(drafted.shape(), (mx::Shape{1, 1}));
  // The drafted position is only provisional: the count tells the commit how many entries it may
  // have to take back.
  EXPECT_EQ(state.proposalAppended, 1);
  EXPECT_EQ(state.nextPosition, 7);
  EXPECT_EQ(state.cache[0]->offset(), 7);
  auto verify2 = mx::slice(verify, {0, 0, 0}, {1, 2, 64});
  drafter->commitDrafterState(*target, verify2, drafted, 0, tokens({5}), std::nullopt, state,
                              sampler);
  // The numbers look unchanged because 7 - 1 trimmed + 1 fed is 7 again. Only the hidden state
  // compared below proves that the entry was replaced.
  EXPECT_EQ(state.nextPosition, 7);
  EXPECT_EQ(state.cache[0]->offset(), 7);
  // Token 5 takes position 6, the place of the rejected draft, and is paired with row 0 because no
  // draft was accepted.
  auto again = (*drafter->mtp)((*target->model->embedTokens)(tokens({5})),
                               mx::slice(verify2, {0, 0, 0}, {1, 1, 64}), before, 6);
  EXPECT_LT(maxAbsDifference(*state.seedHidden, again), 1e-5f);
}

TEST(Qwen35MTPDrafter, StatelessBlockRunsOnAFreshCache) {
  auto [target, drafter] = pair();
  ArgMaxSampler sampler;
  auto hidden = lastRow(hiddenOf(*target, tokens({3, 9, 4})));
  auto a = drafter->draftBlock(*target, tokens({4}), hidden, {}, std::nullopt, 3, 3, sampler);
  // This overload takes no state. Had the first call left anything in a cache, the second would
  // see other positions and could differ. A block of 3 counts the known token, which leaves two
  // drafts.
  auto b = drafter->draftBlock(*target, tokens({4}), hidden, {}, std::nullopt, 3, 3, sampler);
  EXPECT_EQ(a.shape(), (mx::Shape{1, 2}));
  EXPECT_TRUE(mx::array_equal(a, b).item<bool>());
}

TEST(Qwen35MTPDrafter, StructureAndBorrowedParts) {
  struct Case {
    std::string extra;
    size_t layers;
    bool embedding;
  };
  // A layer count of 0 still yields one layer, and the predictor owns an embedding only when the
  // configuration asks for a dedicated one.
  for (const auto& c : std::vector<Case>{{R"(, "mtp_num_hidden_layers": 0)", 1, false},
                                         {R"(, "mtp_num_hidden_layers": 2)", 2, false},
                                         {R"(, "mtp_use_dedicated_embeddings": true)", 1, true}}) {
    SCOPED_TRACE(c.extra);
    Qwen35MTPDraftModel drafter(smallTextConfiguration(c.extra), false);
    EXPECT_EQ(drafter.mtp->layers.size(), c.layers);
    auto weights = drafter.parameterMap();
    EXPECT_EQ(weights.count("mtp.embed_tokens.weight"), c.embedding ? 1u : 0u);
    EXPECT_EQ(weights.count("mtp.fc.weight"), 1u);
    // The weight is output by input: the 64 values of the embedding and the 64 of the hidden state
    // are joined to 128 and projected back to 64.
    EXPECT_EQ(weights.at("mtp.fc.weight").shape(), (mx::Shape{64, 128}));
    // The predictor's layers use full attention even though the same configuration gives the
    // target linear layers.
    for (const auto& layer : drafter.mtp->layers) EXPECT_FALSE(layer->isLinear);
    // One known token and one draft. This limit is what cuts the requested block of 4 down to 2 in
    // the folder test.
    EXPECT_EQ(drafter.maximumBlockSize(), std::optional<int64_t>(2));
    EXPECT_FALSE(drafter.requiresSharedTargetKV());
    EXPECT_TRUE(drafter.requiresPromptPrefill());
    EXPECT_TRUE(drafter.requiresGreedySampling());
  }

  auto [target, drafter] = pair();
  ArgMaxSampler sampler;
  FakeTarget fake;
  auto state = drafter->makeState(nullptr);
  try {
    drafter->draftBlock(fake, tokens({1}), mx::zeros({1, 1, 64}), {}, std::nullopt, 0, 2, state,
                        sampler);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Qwen35MTPDraftModel requires a Qwen35 target, got FakeTarget");
  }
  // The target's type is checked before the state is touched, so a refused call leaves the state
  // usable.
  EXPECT_EQ(state.proposalAppended, 0);
  EXPECT_EQ(state.cache[0]->offset(), 0);

  // Sanitize keeps the "mtp." weights and shifts the norms unless they come converted.
  WeightMap weights{{"mtp.norm.weight", mx::zeros({64})},
                    {"mtp.fc.weight", mx::zeros({64, 128})},
                    {"model.norm.weight", mx::zeros({64})}};
  // All weights are zero, so the sums show the shift directly: 64 norm entries raised by 1 give
  // 64, while the projection stays at 0. The target's own norm is dropped, leaving two of three
  // entries.
  auto shifted = drafter->sanitize(weights);
  EXPECT_EQ(shifted.size(), 2u);
  EXPECT_EQ(mx::sum(shifted.at("mtp.norm.weight")).item<float>(), 64.0f);
  EXPECT_EQ(mx::sum(shifted.at("mtp.fc.weight")).item<float>(), 0.0f);
  Qwen35MTPDraftModel converted(smallTextConfiguration(), true);
  EXPECT_EQ(mx::sum(converted.sanitize(weights).at("mtp.norm.weight")).item<float>(), 0.0f);
}

TEST(Qwen35MTPDrafter, SpeculativeDecodingOnAFolderGivesThePlainGreedyTokens) {
  test_support::ScratchFolder scratch;
  auto folder = scratch / "qwen35_mtp";
  writeFolderWithMTPWeights(folder, R"(, "mtp_num_hidden_layers": 1)");
  // Has to come before `loadDrafter`, since the factory rejects a model type that has not been
  // registered.
  registerQwen35Drafters();
  auto loaded = loadTextModel(folder);
  auto drafter = loadDrafter(folder);
  ASSERT_TRUE(std::dynamic_pointer_cast<Qwen35MTPDraftModel>(drafter));

  GenerateParameters p;
  // Temperature 0 means greedy sampling, which the drafter requires and which makes the two token
  // sequences comparable.
  p.temperature = 0;
  p.maxTokens = 16;
  std::vector<int> ids{3, 9, 4, 11, 20, 7};
  auto prompt = mx::array(ids.data(), {6}, mx::int32);  // the iterators take a flat prompt
  TokenIterator plain(LMInput(prompt), loaded.model, std::optional<KVCacheList>(), std::nullopt, p);
  std::vector<int> expected;
  while (auto t = plain.next()) expected.push_back(*t);

  MTPSpeculativeTokenIterator it(LMInput(prompt), loaded.model, drafter, std::nullopt, p, 4);
  EXPECT_EQ(it.blockSize(), 2);
  std::vector<int> got;
  while (auto t = it.next()) got.push_back(*t);
  it.finalizeGeneration();
  // Drafts may change how many rounds are needed but not the output, because the target verifies
  // each of them.
  EXPECT_EQ(got, expected);
  // Without this check the equality above could also hold for an iterator that had fallen back to
  // plain decoding.
  EXPECT_FALSE(it.passthroughReason().has_value());
  auto telemetry = it.speculativeDecodingTelemetry();
  ASSERT_NE(telemetry, nullptr);
  EXPECT_GT(telemetry->roundCount, 0);
  EXPECT_EQ(it.acceptedDraftTokens(), telemetry->acceptedDraftTokenCount);
  EXPECT_GT(it.acceptedDraftTokens(), 0);
  // Together with the check above this puts the count strictly between zero and the number
  // proposed, so the run covers both outcomes of a commit.
  EXPECT_LT(it.acceptedDraftTokens(), it.proposedDraftTokens())
      << "some drafts should be rejected too";
}

}  // namespace
}  // namespace corlith
