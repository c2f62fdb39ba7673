// Loading tiny model folders into a model: install, shards, quantized layers, verification.
#include "runtime/loading/load.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <utility>

#include "platform/log/log.h"
#include "runtime/loading/weight_loading_error.h"
#include "runtime/nn/embedding.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"
#include "support/thrown_error.h"
#include "tests/support/model_folder.h"

namespace corlith::load_test {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace corlith;
namespace support = corlith::test_support;
using support::ScratchFolder;

namespace {

// One layer without bias and one with it, so loading covers both forms.
struct Block : nn::Module {
  std::shared_ptr<nn::Linear> qProj, upProj;
  Block() {
    registerModule("q_proj", qProj, std::make_shared<nn::Linear>(64, 64, false));
    registerModule("up_proj", upProj, std::make_shared<nn::Linear>(64, 128, true));
  }
};

// The list is registered while still empty and filled afterwards. Registration refers to the
// member vector itself, so blocks pushed later are part of the tree as layers.0 and layers.1.
struct Inner : nn::Module {
  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Block>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  Inner() {
    registerModule("embed_tokens", embedTokens, std::make_shared<nn::Embedding>(32, 64));
    registerModuleList("layers", layers);
    for (int i = 0; i < 2; ++i) layers.push_back(std::make_shared<Block>());
    registerModule("norm", norm, std::make_shared<nn::RMSNorm>(64));
  }
};

// The smallest model that can be loaded and run. It records whether prepare() ran and can be told
// to make it throw, so tests can see how loading treats that hook.
struct TinyModel : LanguageModel, KVCacheDimensionProvider {
  std::shared_ptr<Inner> model;
  std::shared_ptr<nn::Linear> lmHead;
  bool prepared = false;
  bool failPrepare = false;
  TinyModel() {
    registerModule("model", model, std::make_shared<Inner>());
    registerModule("lm_head", lmHead, std::make_shared<nn::Linear>(64, 32, false));
  }
  std::vector<int> kvHeads() const override { return {2, 2}; }
  void prepare() override {
    if (failPrepare) throw std::runtime_error("no");
    prepared = true;
  }
  using LanguageModel::prepare;
  // Hands the whole prompt back as tokens without running any of it. Declaring this overload would
  // hide the inherited ones of the same name, hence the using-declaration above it.
  PrepareResult prepare(const LMInput& in, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(in.text);
  }
  using LanguageModel::callAsFunction;
  // q_proj maps 64 to 64, which the residual addition needs. up_proj takes no part in the forward
  // pass and is there only to be loaded. Tokens of shape {1, 3} give logits of shape {1, 3, 32}.
  mx::array callAsFunction(const mx::array& tokens, const KVCacheList&) override {
    auto h = (*model->embedTokens)(tokens);
    for (auto& l : model->layers) h = h + (*l->qProj)(h);
    return (*lmHead)((*model->norm)(h));
  }
};

// A checkpoint for TinyModel with random values.
support::ArrayMap checkpoint(int seed = 1) {
  // Seeding on each call makes two calls with the same seed return equal tensors. The model built
  // next only supplies names and shapes; its own values are not used.
  mx::random::seed(seed);
  TinyModel shape;
  support::ArrayMap out;
  for (auto& [k, v] : shape.parameters()) out.insert_or_assign(k, mx::random::normal(v.shape()));
  mx::eval(out.begin()->second);
  return out;
}

// Every layer here has a weight whose last dimension is 64, so groups of 32 and 64 both fit. The
// norm is absent because it is not quantized.
const std::vector<std::string> kQuantizedLayers = {
    "model.embed_tokens",    "model.layers.0.q_proj",  "model.layers.0.up_proj",
    "model.layers.1.q_proj", "model.layers.1.up_proj", "lm_head"};

// Gives the same settings for whatever path is asked. Which layers really become quantized still
// depends on the scales present in the checkpoint.
LayerQuantization uniform(int groupSize, int bits) {
  return [=](const std::string&) {
    return std::optional<nn::QuantizationSpec>({groupSize, bits, "affine"});
  };
}

// Exact comparison with no tolerance, since loading must not alter values. Arrays of different
// shapes count as unequal.
bool sameArray(const mx::array& a, const mx::array& b) {
  return mx::array_equal(a, b).item<bool>();
}

// The second argument is a placeholder error whose case name differs from each one expected in
// these tests, so it cannot be mistaken for a match.
template <class F>
nn::ModuleError moduleError(F&& f) {
  return test_support::thrownError<nn::ModuleError>(std::forward<F>(f),
                                                    nn::ModuleError::moduleNotFound("<none>"));
}

}  // namespace

TEST(LoadWeights, SingleFileAndShardsInstallEveryTensor) {
  auto weights = checkpoint();
  // The same tensors must arrive whether they sit in one file or are spread over three.
  for (int shards : {1, 3}) {
    ScratchFolder dir;
    support::writeModelFolder(dir.path(), weights, shards);
    TinyModel m;
    loadWeights(dir.path(), m, {});
    EXPECT_TRUE(m.prepared);
    for (auto& [k, v] : m.parameters())
      EXPECT_TRUE(sameArray(v, weights.at(k))) << k << " shards " << shards;
    // Adds up to 2048 for the embedding, 2 * 12416 for the blocks, 64 for the norm and 2048 for
    // the head: 28992.
    EXPECT_EQ(numParameters(m), 32 * 64 + 2 * (64 * 64 + 64 * 128 + 128) + 64 + 64 * 32);
  }
}

TEST(LoadWeights, QuantizesExactlyTheLayersWithScales) {
  auto weights = support::quantizeLayers(checkpoint(), kQuantizedLayers, 64, 4);
  ScratchFolder dir;
  support::writeModelFolder(dir.path(), weights);
  TinyModel m;
  loadWeights(dir.path(), m, uniform(64, 4));
  // The member's declared type stays Linear after loading. The cast succeeds only if loading put a
  // quantized layer into the slot before installing the arrays.
  auto q = std::dynamic_pointer_cast<nn::QuantizedLinear>(m.model->layers[1]->upProj);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bits, 4);
  EXPECT_EQ(q->groupSize, 64);
  EXPECT_EQ(q->mode, "affine");
  ASSERT_TRUE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(m.model->embedTokens));
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedLinear>(m.model->norm));

  // The quantized product equals dequantize-then-matmul (few-row products round their
  // activations to int16: about 1e-5 of the largest term).
  auto x = mx::random::normal({3, 64});
  auto ref = mx::add(mx::matmul(x, mx::transpose(q->dequantizedWeight())), *q->bias);
  // Reduces the difference to its single largest entry, which the next line compares with the
  // largest reference value instead of with a fixed bound.
  float worst = mx::max(mx::abs(mx::subtract((*q)(x), ref))).item<float>();
  EXPECT_LT(worst, 1e-4f * mx::max(mx::abs(ref)).item<float>());
  EXPECT_EQ(m.callAsFunction(mx::array({1, 2, 3}, {1, 3}), {}).shape(), (mx::Shape{1, 3, 32}));

  // numParameters counts a quantized layer as its unquantized weight, without its bias.
  EXPECT_EQ(numParameters(m), 32 * 64 + 2 * (64 * 64 + 64 * 128) + 64 + 64 * 32);

  // Only the layers the checkpoint quantized are replaced.
  auto partial = support::quantizeLayers(checkpoint(), {"model.layers.0.q_proj"}, 32, 8);
  ScratchFolder dir2;
  support::writeModelFolder(dir2.path(), partial);
  TinyModel p;
  loadWeights(dir2.path(), p, uniform(32, 8));
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(p.model->layers[0]->qProj));
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedLinear>(p.model->layers[1]->qProj));
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(p.model->embedTokens));
}

TEST(LoadWeights, ScalesWithoutSettingsFailTheInstall) {
  auto weights = support::quantizeLayers(checkpoint(), kQuantizedLayers, 64, 4);
  ScratchFolder dir;
  support::writeModelFolder(dir.path(), weights);
  {
    TinyModel m;  // no quantization in the configuration
    // Without settings the layers stay plain and have no place for scales, so those arrays are
    // left over and reported as unhandled keys.
    auto e = moduleError([&] { loadWeights(dir.path(), m, {}); });
    EXPECT_EQ(e.caseName(), "unhandledKeys");
    EXPECT_NE(e.message().find("lm_head.scales"), std::string::npos);
  }
  {
    TinyModel m;  // per-layer "lm_head": false
    // Returning nullopt keeps lm_head plain although the checkpoint holds it quantized. The other
    // five layers are converted and take up their arrays, so the message lists just the two left
    // over for lm_head.
    LayerQuantization perLayer =
        [](const std::string& path) -> std::optional<nn::QuantizationSpec> {
      if (path == "lm_head") return std::nullopt;
      return nn::QuantizationSpec{64, 4, "affine"};
    };
    auto e = moduleError([&] { loadWeights(dir.path(), m, perLayer); });
    EXPECT_EQ(e.caseName(), "unhandledKeys");
    EXPECT_EQ(e.message(), "Unhandled keys: lm_head.biases, lm_head.scales");
  }
}

TEST(LoadWeights, VerificationNamesTheKey) {
  struct Case {
    const char* what;
    std::function<void(support::ArrayMap&)> change;
    const char* caseName;
    const char* key;
  };
  // Each case makes a single change to an otherwise complete checkpoint, so the reported error can
  // come from that change alone. The shape case is one short: 127 values for a bias of 128.
  std::vector<Case> cases = {
      {"missing", [](auto& w) { w.erase("model.norm.weight"); }, "keyNotFound",
       "model.norm.weight"},
      {"extra", [](auto& w) { w.insert_or_assign("model.layers.0.k_proj.weight", mx::zeros({4})); },
       "unhandledKeys", "model.layers.0.k_proj.weight"},
      {"shape",
       [](auto& w) { w.insert_or_assign("model.layers.1.up_proj.bias", mx::zeros({127})); },
       "mismatchedShape", "model.layers.1.up_proj.bias"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because change() edits the map in place.
    auto weights = checkpoint();
    c.change(weights);
    ScratchFolder dir;
    support::writeModelFolder(dir.path(), weights);
    TinyModel m;
    auto e = moduleError([&] { loadWeights(dir.path(), m, {}); });
    EXPECT_EQ(e.caseName(), c.caseName) << c.what;
    EXPECT_NE(e.message().find(c.key), std::string::npos) << c.what << ": " << e.message();
  }
}

TEST(LoadWeights, LaterFilesWinAndFirstMetadataIsKept) {
  ScratchFolder dir;
  support::writeSafetensors(dir / "a.safetensors",
                            {{"t", mx::array({1.0f})}, {"u", mx::array({5.0f})}});
  support::writeSafetensors(dir / "b.safetensors", {{"t", mx::array({2.0f})}}, {{"format", "b"}});
  support::writeSafetensors(dir / "c.safetensors", {{"v", mx::array({3.0f})}}, {{"format", "c"}});
  auto loaded = loadWeightArrays(safetensorWeightURLs(dir.path()));
  // t is in both a and b, and b comes later by name, so 2 replaces 1. Together with u and v that
  // leaves three tensors.
  EXPECT_EQ(loaded.weights.at("t").item<float>(), 2.0f);
  EXPECT_EQ(loaded.weights.size(), 3u);
  // The first file was given no metadata, so b is the first to bring any. The entry from c neither
  // replaces it nor merges with it.
  EXPECT_EQ(loaded.metadata, (StringMap{{"format", "b"}}));

  // A broken file among good ones fails the whole read with its own error.
  support::writeRawFile(dir / "d.safetensors", 4, "{\"x\"", "");
  try {
    loadWeightArrays(safetensorWeightURLs(dir.path()));
    FAIL();
  } catch (const WeightLoadingError& e) {
    EXPECT_NE(e.message().find("d.safetensors"), std::string::npos);
  }
}

TEST(LoadWeights, SanitizeAdditionalFilesAndFailingPrepare) {
  // Here the head's weight lives in a separate file under another name. The model names that file,
  // and sanitize() moves the array to the key that verification expects.
  struct Renaming : TinyModel, AdditionalWeightFilesProviding {
    std::vector<std::string> additionalWeightFiles() const override {
      return {"projector.safetensors"};
    }
    WeightMap sanitize(WeightMap w, const StringMap& metadata) override {
      EXPECT_EQ(metadata.at("format"), "mlx");
      // The array is stored under its new name before the old key is erased. The old key must go,
      // or it would be reported as unhandled.
      w.insert_or_assign("lm_head.weight", w.at("projector.weight"));
      w.erase("projector.weight");
      return w;
    }
  };
  auto weights = checkpoint();
  auto head = weights.at("lm_head.weight");
  // With the head gone from the main file, it can only come from the projector file.
  weights.erase("lm_head.weight");
  ScratchFolder dir;
  support::writeSafetensors(dir / "model.safetensors", weights, {{"format", "mlx"}});
  support::writeSafetensors(dir / "projector.safetensors", {{"projector.weight", head}});
  Renaming m;
  m.failPrepare = true;
  // Must exist before the load so that it catches what the load logs.
  log::CapturingSink sink;
  // prepare() throws here, but the load still returns normally with the weights in place. The
  // failure is only logged, as a single record.
  loadWeights(dir.path(), m, {});
  EXPECT_TRUE(sameArray(m.lmHead->weight, head));
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_NE(sink.records()[0].message.find("prepare"), std::string::npos);
}

TEST(LoadWeights, AsyncFormCarriesErrors) {
  ScratchFolder dir;
  support::writeModelFolder(dir.path(), checkpoint());
  auto m = std::make_shared<TinyModel>();
  loadWeightsAsync(dir.path(), m, {}).get();
  EXPECT_TRUE(m->prepared);
  ScratchFolder empty;
  // The call itself returns a future even for an empty folder; the error surfaces at get(). It is
  // a ModuleError, not a file reading error.
  auto failing = loadWeightsAsync(empty.path(), std::make_shared<TinyModel>(), {});
  EXPECT_THROW(failing.get(), nn::ModuleError);
}

TEST(LoadWeights, NumParametersOfAQuantizedLayer) {
  // The packed weight has 512 words of 32 bits per row, so at 4 bits each row holds 512 * 32 / 4 =
  // 4096 values. The 64 scales per row, one per group of 64, cover the same 4096.
  struct Holder : nn::Module {
    std::shared_ptr<nn::Linear> proj;
    Holder() {
      registerModule("proj", proj,
                     std::make_shared<nn::QuantizedLinear>(
                         mx::zeros({4096, 512}, mx::uint32), mx::zeros({4096, 64}),
                         mx::zeros({4096, 64}), std::nullopt, 64, 4));
    }
  };
  Holder h;
  // This is 4096 * 4096, the size before packing. Counting the stored words would give only
  // 2097152.
  EXPECT_EQ(numParameters(h), 16777216);
}

TEST(LoadWeights, RepeatedLoadsKeepTheThreadCount) {
  // Linux lists one directory per live thread of the process here, so counting them gives the
  // thread count.
  auto threads = [] {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  ScratchFolder dir;
  support::writeModelFolder(dir.path(), checkpoint(), 4);
  // Threads that are created once and then reused should already exist before the baseline is
  // taken. Otherwise their first start would look like a leak.
  for (int i = 0; i < 3; ++i) {
    TinyModel warm;
    loadWeights(dir.path(), warm, {});
  }
  int before = threads();
  for (int i = 0; i < 8; ++i) {
    TinyModel m;
    loadWeights(dir.path(), m, {});
  }
  // A leak grows by several threads per load; allow the pool a late straggler under load.
  EXPECT_LE(threads(), before + 2);
}

}  // namespace corlith::load_test
