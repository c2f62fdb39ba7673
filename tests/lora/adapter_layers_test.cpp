// The four adapter layers: fresh layers compute their wrapped layer, the adapter switch, fusing,
// reverting, and which parameters freezing may touch.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <functional>

#include "lora_test_support.h"
#include "runtime/adapters/dora_linear.h"
#include "runtime/adapters/lora_linear.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using lora_test::bitwiseEqual;
using lora_test::maxDiff;

// Wraps small 64-to-48 layers in each adapter and compares outputs, weights and parameter names
// with those of the wrapped layer. Most loops take the same path: kinds() says which base to build
// and how to wrap it, train() makes the adapter contribute, then asLinear() runs the layer while
// asLayer() switches, fuses or reverts it. A fresh adapter adds nothing to the output, so a test
// that needs a visible effect must call train() first. Inputs and weights are random and no seed
// is set here, so the tolerances have to hold for whatever is drawn.
std::shared_ptr<nn::Linear> plainLayer(bool bias = true) {
  auto l = std::make_shared<nn::Linear>(64, 48, bias);
  if (bias) l->bias = mx::random::uniform(-0.5f, 0.5f, {48});
  mx::eval(l->weight);
  return l;
}

// Groups of 32 over 64 inputs give two scales for each of the 48 rows. The fusing test repeats the
// 32 and the 4, so change them together.
std::shared_ptr<nn::QuantizedLinear> quantizedLayer() {
  auto l = plainLayer();
  return std::make_shared<nn::QuantizedLinear>(*l, 32, 4);
}

// The flag tells a test which base to build before calling make; make itself accepts either kind
// through the Linear reference.
struct AdapterKind {
  std::string name;
  bool quantized;
  std::function<nn::ModulePtr(const nn::Linear&)> make;
};

// The plain and quantized entries call the same factory with the same rank and scale; the class
// that comes back follows the runtime type of the layer passed in. The names are compared with
// typeName(), and the fusing test also branches on one of them.
std::vector<AdapterKind> kinds() {
  return {
      {"LoRALinear", false, [](const nn::Linear& l) { return LoRALinear::from(l, 4, 2.0f); }},
      {"QLoRALinear", true, [](const nn::Linear& l) { return LoRALinear::from(l, 4, 2.0f); }},
      {"DoRALinear", false, [](const nn::Linear& l) { return DoRALinear::from(l, 4, 2.0f); }},
      {"QDoRALinear", true, [](const nn::Linear& l) { return DoRALinear::from(l, 4, 2.0f); }},
  };
}

// Casting to a reference throws std::bad_cast on a wrong type, so a mismatch fails the test at
// once. The reference doesn't keep the module alive; the caller must hold the pointer.
nn::Linear& asLinear(const nn::ModulePtr& m) { return dynamic_cast<nn::Linear&>(*m); }
LoRALayer& asLayer(const nn::ModulePtr& m) { return dynamic_cast<LoRALayer&>(*m); }

// The two instantiations are separate types, so the plain one is tried by pointer, where a
// mismatch gives null, and the quantized one by reference, where it throws. Returning a reference
// lets train() replace the layer's own array.
mx::array& loraB(const nn::ModulePtr& m) {
  if (auto* p = dynamic_cast<AdapterLinear<nn::Linear>*>(m.get())) return p->loraB;
  return dynamic_cast<AdapterLinear<nn::QuantizedLinear>&>(*m).loraB;
}

// Gives the adapter a non-zero contribution, as training would.
void train(const nn::ModulePtr& m) {
  auto& b = loraB(m);
  b = mx::random::normal(b.shape(), mx::float32, 0.0f, 0.05f);
}

// Sorted so that the expected lists don't depend on the order in which parameters are visited.
std::vector<std::string> trainableNames(const nn::Module& m) {
  std::vector<std::string> out;
  for (auto& [name, _] : m.trainableParameters()) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AdapterLayers, FreshLayerComputesTheWrappedLayerAndSwitchesOff) {
  auto x = mx::random::normal({3, 5, 64});
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::shared_ptr<nn::Linear> base = kind.quantized ? quantizedLayer() : plainLayer();
    auto layer = kind.make(*base);
    EXPECT_EQ(layer->typeName(), kind.name);
    auto& adapted = asLinear(layer);
    EXPECT_LT(maxDiff(adapted(x), (*base)(x)), 1e-5f);
    // Base arrays are the wrapped layer's own objects.
    EXPECT_EQ(adapted.weight.id(), base->weight.id());

    train(layer);
    // Proves that the trained adapter has an effect; otherwise the switched-off check below would
    // pass for an adapter that never acted.
    EXPECT_GT(maxDiff(adapted(x), (*base)(x)), 1e-3f);
    asLayer(layer).setLoRAEnabled(false);
    // Exact equality, unlike the tolerance above: switched off, the layer has to give the wrapped
    // layer's result without rounding from adapter arithmetic.
    EXPECT_TRUE(bitwiseEqual(adapted(x), (*base)(x)));
  }
}

TEST(AdapterLayers, TrainableParametersAreTheAdaptersOwn) {
  std::shared_ptr<nn::Linear> plain = plainLayer();
  std::shared_ptr<nn::Linear> quantized = quantizedLayer();
  EXPECT_EQ(trainableNames(*LoRALinear::from(*plain, 4, 1.0f)),
            (std::vector<std::string>{"lora_a", "lora_b"}));
  EXPECT_EQ(trainableNames(*DoRALinear::from(*quantized, 4, 1.0f)),
            (std::vector<std::string>{"lora_a", "lora_b", "m"}));
  auto lora = LoRALinear::from(*plain, 4, 1.0f);
  auto& a = dynamic_cast<LoRALinear&>(*lora);
  // Inputs by rank, then rank by outputs: a row of 64 times A gives 4 values, and times B gives
  // the 48 outputs.
  EXPECT_EQ(a.loraA.shape(), (mx::Shape{64, 4}));
  EXPECT_EQ(a.loraB.shape(), (mx::Shape{4, 48}));
  EXPECT_EQ(a.loraA.dtype(), mx::float32);
  EXPECT_LE(mx::max(mx::abs(a.loraA)).item<float>(), 0.125f);
}

TEST(AdapterLayers, FreezeNeverFreezesTheAdapter) {
  auto lora = LoRALinear::from(*plainLayer(), 4, 1.0f);
  // Makes the base's weight and bias trainable too, so the freeze below has something to take
  // away.
  lora->unfreeze();
  EXPECT_EQ(trainableNames(*lora),
            (std::vector<std::string>{"bias", "lora_a", "lora_b", "weight"}));
  // Both names are asked for, but only weight leaves the trainable list; lora_a stays although it
  // is named.
  lora->freeze(true, std::vector<std::string>{"lora_a", "weight"});
  EXPECT_EQ(trainableNames(*lora), (std::vector<std::string>{"bias", "lora_a", "lora_b"}));

  // A quantized layer freezes its own parameters again after unfreezing; the adapter stays.
  for (auto layer : {LoRALinear::from(*quantizedLayer(), 4, 1.0f),
                     DoRALinear::from(*quantizedLayer(), 4, 1.0f)}) {
    layer->unfreeze();
    auto names = trainableNames(*layer);
    EXPECT_TRUE(std::find(names.begin(), names.end(), "weight") == names.end())
        << layer->typeName();
    EXPECT_TRUE(std::find(names.begin(), names.end(), "lora_b") != names.end())
        << layer->typeName();
  }

  // A parent's recursive freeze goes through the layer's own.
  struct Parent : nn::Module {
    std::shared_ptr<nn::Linear> proj;
    explicit Parent(nn::ModulePtr p) {
      registerModule("proj", proj, std::dynamic_pointer_cast<nn::Linear>(p));
    }
  } parent(LoRALinear::from(*plainLayer(), 4, 1.0f));
  // Without this the base parameters would already be frozen and the freeze below would prove
  // little. A parent that froze its descendants' arrays directly would leave the list empty.
  parent.unfreeze();
  parent.freeze();
  EXPECT_EQ(trainableNames(parent), (std::vector<std::string>{"proj.lora_a", "proj.lora_b"}));
}

TEST(AdapterLayers, FusedFoldsTheAdapterIn) {
  auto x = mx::random::normal({2, 64});
  // With lora_b zero the fused weight is the wrapped weight.
  auto plain = plainLayer();
  // The adapter is a temporary that is gone after this statement, so the fused module has to stand
  // on its own.
  auto fresh = asLayer(LoRALinear::from(*plain, 4, 2.0f)).fused();
  EXPECT_TRUE(bitwiseEqual(asLinear(fresh).weight, plain->weight));

  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::shared_ptr<nn::Linear> base = kind.quantized ? quantizedLayer() : plainLayer();
    auto layer = kind.make(*base);
    train(layer);
    if (kind.name == "DoRALinear") {
      auto& d = dynamic_cast<DoRALinear&>(*layer);
      // Moves the magnitude off its initial value, so a fusion that ignored the stored one would
      // miss the expected output.
      d.magnitude = mx::add(d.magnitude, mx::array(0.25f));
    }
    auto fused = asLayer(layer).fused();
    // Switched off, the adapter is still folded in.
    asLayer(layer).setLoRAEnabled(false);
    asLayer(layer).setLoRAEnabled(true);
    auto expected = asLinear(layer)(x);
    auto got = asLinear(fused)(x);
    if (kind.quantized) {
      auto& q = dynamic_cast<nn::QuantizedLinear&>(*fused);
      EXPECT_EQ(q.groupSize, 32);
      EXPECT_EQ(q.bits, 4);
      EXPECT_EQ(q.mode, "affine");
      EXPECT_FALSE(std::dynamic_pointer_cast<LoRALayer>(fused));
      // The same adapter over the dequantized weight, fused in float: the quantized fusion is
      // its quantization with the same settings.
      auto& adapted = dynamic_cast<AdapterLinear<nn::QuantizedLinear>&>(*layer);
      nn::Linear floatBase(adapted.dequantizedWeight(), adapted.bias);
      // The base is now a plain Linear, so even a quantized kind yields the float adapter, as the
      // cast below requires.
      auto twin = kind.make(floatBase);
      auto& t = dynamic_cast<AdapterLinear<nn::Linear>&>(*twin);
      // A fresh twin has its own random A and a zero B. Sharing both arrays, and the magnitude for
      // DoRA, makes the two adapters apply the same change.
      t.loraA = adapted.loraA;
      t.loraB = adapted.loraB;
      if (auto* d = dynamic_cast<QDoRALinear*>(layer.get()))
        dynamic_cast<DoRALinear&>(*twin).magnitude = d->magnitude;
      auto floatFused = asLinear(asLayer(twin).fused()).weight;
      nn::QuantizedLinear requantized(nn::Linear(floatFused, adapted.bias), 32, 4);
      // The packed codes must agree bit for bit, while the scales may differ by rounding.
      EXPECT_TRUE(bitwiseEqual(q.weight, requantized.weight));
      EXPECT_LT(maxDiff(q.scales, requantized.scales), 1e-6f);
      // Rounding the fused weight moves each weight by at most half its group's step, so each
      // output by at most half the steps weighted by |x| (x is random: a fixed tolerance
      // failed now and then).
      auto steps = mx::repeat(mx::abs(mx::astype(q.scales, mx::float32)), q.groupSize, 1);
      // The product of 2 by 64 and 64 by 48 has the shape of the output. With every step 0.04 and
      // every |x| equal to 1, an output may move by 0.5 * 0.04 * 64 = 1.28.
      auto bound = mx::multiply(mx::array(0.5f), mx::matmul(mx::abs(x), mx::transpose(steps)));
      // Negative when every output is within its bound; the small allowance below covers float
      // rounding.
      auto excess = mx::max(mx::subtract(mx::abs(mx::subtract(got, expected)), bound));
      EXPECT_LT(excess.item<float>(), 1e-3f);
    } else {
      EXPECT_EQ(fused->typeName(), "Linear");
      EXPECT_LT(maxDiff(got, expected), 1e-4f);
    }
  }
}

TEST(AdapterLayers, DoRAFusedRowNormsEqualTheMagnitude) {
  auto layer = DoRALinear::from(*plainLayer(), 4, 2.0f);
  train(layer);
  auto& d = dynamic_cast<DoRALinear&>(*layer);
  // Values unrelated to the weight's own norms, so only rescaling each row to the stored magnitude
  // can match them. They must be positive, as a norm can't be negative.
  d.magnitude = mx::random::uniform(0.5f, 2.0f, d.magnitude.shape());
  auto fused = asLinear(asLayer(layer).fused()).weight;
  EXPECT_LT(maxDiff(rowNorms(fused), d.magnitude), 1e-5f);
}

TEST(AdapterLayers, RevertedComputesTheOriginalProjectionBitwise) {
  auto x = mx::random::normal({3, 64});
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::shared_ptr<nn::Linear> base = kind.quantized ? quantizedLayer() : plainLayer();
    auto before = (*base)(x);
    auto layer = kind.make(*base);
    train(layer);
    auto reverted = asLayer(layer).reverted();
    EXPECT_FALSE(std::dynamic_pointer_cast<LoRALayer>(reverted));
    // Exact equality rules out undoing the adapter by subtraction, which would leave rounding
    // errors.
    EXPECT_TRUE(bitwiseEqual(asLinear(reverted)(x), before));
    EXPECT_EQ(reverted->parameterMap().count("lora_a"), 0u);
  }
}

TEST(AdapterLayers, FactoriesFollowTheWrappedTrainingModeAndTakeBaseArraysOnly) {
  auto plain = plainLayer();
  // Set before wrapping, because the factory takes the mode over when it builds the layer. Dropout
  // is a module with its own flag, so it is checked separately.
  plain->train(false);
  for (auto layer : {LoRALinear::from(*plain, 4, 1.0f), DoRALinear::from(*plain, 4, 1.0f)}) {
    EXPECT_FALSE(layer->training());
    EXPECT_FALSE(dynamic_cast<AdapterLinear<nn::Linear>&>(*layer).dropout->training());
  }
  plain->train(true);
  EXPECT_TRUE(LoRALinear::from(*plain, 4, 1.0f)->training());

  auto x = mx::random::normal({2, 64});
  auto inner = LoRALinear::from(*plain, 4, 1.0f);
  train(inner);
  // Wrapping an adapter takes its base weight and bias and drops its trained contribution, so the
  // outer layer matches the plain one, not the inner one.
  auto outer = LoRALinear::from(asLinear(inner), 4, 1.0f);
  EXPECT_LT(maxDiff(asLinear(outer)(x), (*plain)(x)), 1e-5f);
}

TEST(AdapterLayers, SetLoRAEnabledReachesEveryAdapterBelowTheRoot) {
  struct Tree : nn::Module {
    std::shared_ptr<nn::Linear> a, b;
    Tree() {
      registerModule(
          "a", a, std::dynamic_pointer_cast<nn::Linear>(LoRALinear::from(*plainLayer(), 4, 1.0f)));
      registerModule(
          "b", b,
          std::dynamic_pointer_cast<nn::Linear>(DoRALinear::from(*quantizedLayer(), 4, 1.0f)));
    }
  } tree;
  setLoRAEnabled(tree, false);
  EXPECT_FALSE(dynamic_cast<LoRALayer&>(*tree.a).loraEnabled());
  EXPECT_FALSE(dynamic_cast<LoRALayer&>(*tree.b).loraEnabled());
  // Here the root passed in is itself an adapter, and it is switched as well.
  setLoRAEnabled(*tree.a, true);
  EXPECT_TRUE(dynamic_cast<LoRALayer&>(*tree.a).loraEnabled());
}

TEST(AdapterLayers, DropoutActsOnlyWhileTraining) {
  auto layer = LoRALinear::from(*plainLayer(), 4, 1.0f, 0.5f);
  // With lora_b at zero the adapter's output would be zero whatever dropout removed, and the last
  // check would fail.
  train(layer);
  auto x = mx::random::normal({4, 64});
  layer->train(false);
  EXPECT_TRUE(bitwiseEqual(asLinear(layer)(x), asLinear(layer)(x)));
  layer->train(true);
  EXPECT_GT(maxDiff(asLinear(layer)(x), asLinear(layer)(x)), 0.0f);
}

}  // namespace
}  // namespace corlith
