// The hybrid stacks' per-layer caches and the tied-or-own head they share.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "models/hybrid/cache_per_layer.h"
#include "models/hybrid/jamba.h"
#include "models/hybrid/lfm2.h"
#include "models/model_type_table.h"
#include "runtime/cache/kv_cache_simple.h"
#include "runtime/cache/mamba_cache.h"

namespace corlith {
namespace {

// 'a' for an attention layer, 'm' for the others.
std::string kinds(const KVCacheList& caches) {
  std::string out;
  for (const auto& c : caches) {
    // A cache of neither type becomes '?', which no expected pattern contains, so an unexpected
    // cache class fails the comparison instead of passing as 'm'.
    if (dynamic_cast<MambaCache*>(c.get()))
      out += 'm';
    else if (dynamic_cast<KVCacheSimple*>(c.get()))
      out += 'a';
    else
      out += '?';
  }
  return out;
}

TEST(HybridLayerCaches, EachLayerGetsAFreshCacheOfItsKind) {
  // The empty pattern covers a stack of zero layers, which must give an empty list without calling
  // the factory.
  for (const std::string pattern : {"", "a", "m", "mamam", "aammm", "mmmma"}) {
    SCOPED_TRACE(pattern);
    int made = 0;
    // Index i attends where the pattern has 'a'. The second callback supplies the attention
    // caches, so the 'm' caches come from layerCaches itself.
    auto caches = hybrid::layerCaches(
        pattern.size(), [&](size_t i) { return pattern[i] == 'a'; },
        [&] {
          ++made;
          return std::make_shared<KVCacheSimple>();
        });
    EXPECT_EQ(kinds(caches), pattern);
    // For "mamam" the factory must run twice: a cache built for a non-attention layer and then
    // dropped would raise the count.
    EXPECT_EQ(made, static_cast<int>(std::count(pattern.begin(), pattern.end(), 'a')));
    // Equal pointers collapse in the set, so one cache handed to two layers makes it smaller than
    // the list.
    std::set<const KVCache*> distinct;
    for (const auto& c : caches) distinct.insert(c.get());
    EXPECT_EQ(distinct.size(), caches.size());  // no layer shares another's state
  }
}

// The head is "lm_head" when the record unties it and the embedding otherwise; the families'
// caches follow their layer pattern, one per layer.
TEST(HybridLayerCaches, FamiliesHeadsAndCachesFollowTheirRecords) {
  struct Case {
    std::string type, record, expectedKinds;
    bool ownHead;
  };
  // Offset 1 with period 2 puts attention on layers 1 and 3 of the four, which gives "mama". The
  // closing brace is left off so that each case can append its tie flag.
  const std::string jamba = R"("model_type":"jamba","hidden_size":64,"intermediate_size":96,
      "num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,
      "attn_layer_offset":1,"attn_layer_period":2,"expert_layer_offset":0,
      "expert_layer_period":2,"mamba_d_conv":4,"mamba_d_state":16,"mamba_expand":2,
      "num_experts":4,"num_experts_per_tok":2,"rms_norm_eps":1e-6,
      "max_position_embeddings":256,"vocab_size":256)";
  const std::string lfm2 = R"("hidden_size":64,"num_hidden_layers":3,"num_attention_heads":4,
      "num_key_value_heads":2,"norm_eps":1e-5,"vocab_size":256,"block_multiple_of":32,
      "max_position_embeddings":256,
      "layer_types":["conv","full_attention","conv"])";
  const std::vector<Case> cases = {
      {"jamba", "{" + jamba + R"(,"tie_word_embeddings":true})", "mama", false},
      {"jamba", "{" + jamba + R"(,"tie_word_embeddings":false})", "mama", true},
      {"lfm2", "{" + lfm2 + R"(,"tie_word_embeddings":true})", "mam", false},
      {"lfm2", "{" + lfm2 + R"(,"tie_word_embeddings":false})", "mam", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.record);
    auto model = LLMTypeRegistry::shared()->createModel(c.record, c.type);
    auto* tied = dynamic_cast<TiedHeadTextModel*>(model.get());
    ASSERT_NE(tied, nullptr);
    EXPECT_EQ(tied->lmHead != nullptr, c.ownHead);
    // The parameter map has to agree with the pointer, since a head that exists but is not
    // registered would be missing from the weights.
    EXPECT_EQ(tied->parameterMap().count("lm_head.weight"), c.ownHead ? 1u : 0u);
    EXPECT_EQ(tied->kvHeads().size(), c.expectedKinds.size());
    // A JambaModel is asked through makeCache and the other family through newCache; both must
    // give one cache per layer in pattern order.
    auto* jambaModel = dynamic_cast<JambaModel*>(model.get());
    EXPECT_EQ(kinds(jambaModel ? jambaModel->makeCache() : model->newCache(nullptr)),
              c.expectedKinds);
  }
}

}  // namespace
}  // namespace corlith
