// The rotated layers and the patch steps: construction, forward against plain quantized layers
// and NumPy's dequantize(q)·(R·diag(s)·x) from the tiny folders, the checks before patching and
// their messages, trace invalidation.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <filesystem>

#include "paro_test_support.h"
#include "runtime/generation/compiled_trace.h"
#include "runtime/layers/switch_glu.h"
#include "runtime/nn/linear.h"
#include "runtime/nn/normalization.h"
#include "runtime/nn/quantize.h"
#include "runtime/paro/autoawq_conversion.h"
#include "runtime/paro/paro_quant_error.h"
#include "runtime/paro/rotated_layers.h"
#include "runtime/paro/rotation_patching.h"

namespace corlith::paro {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using test_data::dataFolder;
using test_data::maxDiff;

// The tensors below `prefix + "."`, by local name.
WeightMap below(const WeightMap& weights, const std::string& prefix) {
  // Matching on the prefix plus its dot keeps neighbours apart: with prefix "a.b", the key
  // "a.b.theta" becomes "theta", while "a.bc.theta" is skipped. The substr start is one past the
  // prefix, so the dot goes too.
  WeightMap out;
  for (const auto& [k, v] : weights)
    if (k.starts_with(prefix + ".")) out.insert_or_assign(k.substr(prefix.size() + 1), v);
  return out;
}

// A folder's checkpoint converted as the loader does before the model's own renames.
WeightMap convertedFolder(const std::string& name) {
  auto loaded = mx::load_safetensors((dataFolder() / name / "model.safetensors").string());
  // The four passes all edit this one map in place, so each sees the names and tensors left by the
  // one before. The order therefore matters. The 32 is the group size that the tiny-folder test
  // also gives its layers.
  auto w = loaded.first;
  convertAutoAWQ(w, 32);
  splitFusedMambaProjections(w);
  stackMoEExpertWeights(w);
  remapSharedMoERotations(w);
  return w;
}

TEST(RotateQuantizedLinear, FreshShapesAndTrainableRotation) {
  // With 256 inputs at 4 bits, a row packs into 256 * 4 / 32 = 32 uint32 words. Groups of 128 give
  // 256 / 128 = 2 scales and biases per row. Each of the 8 rotations holds one angle for every two
  // inputs, so theta is 128 wide while pairs is 256.
  RotateQuantizedLinear layer(256, 512, false, 128, 4, 8);
  auto p = layer.parameterMap();
  EXPECT_EQ(p.at("weight").shape(), (mx::Shape{512, 32}));
  EXPECT_EQ(p.at("weight").dtype(), mx::uint32);
  EXPECT_EQ(p.at("scales").shape(), (mx::Shape{512, 2}));
  EXPECT_EQ(p.at("biases").shape(), (mx::Shape{512, 2}));
  EXPECT_EQ(p.at("theta").shape(), (mx::Shape{8, 128}));
  EXPECT_EQ(p.at("pairs").shape(), (mx::Shape{8, 256}));
  EXPECT_EQ(p.at("channel_scales").shape(), (mx::Shape{1, 256}));
  EXPECT_FALSE(p.count("bias"));
  for (const char* k : {"theta", "pairs", "channel_scales"}) EXPECT_FALSE(layer.isFrozen(k)) << k;
  EXPECT_EQ(layer.inputDims(), 256);
  EXPECT_EQ(layer.outputDims(), 512);
  // 256 is not a multiple of 96 (2 * 96 leaves 64), and a group size of 0 must be refused as well.
  // Both have to throw from the constructor, before any layer exists.
  EXPECT_THROW(RotateQuantizedLinear(256, 512, false, 96, 4, 8), std::invalid_argument);
  EXPECT_THROW(RotateQuantizedLinear(256, 512, false, 0, 4, 8), std::invalid_argument);
}

// Identity rotation: exactly the plain quantized layer; a bias is added after the product.
TEST(RotateQuantizedLinear, IdentityRotationEqualsQuantizedLinear) {
  nn::Linear dense(mx::random::normal({16, 128}), mx::random::normal({16}));
  nn::QuantizedLinear plain(dense, 64, 4);
  RotateQuantizedLinear rotated(128, 16, true, 64, 4, 2);
  // The plain layer's map has no theta, pairs or channel_scales, so the fresh rotation stays as
  // constructed and only the quantized tensors and the bias come over. The second flag is
  // therefore off here, while the folder test below, whose maps carry the rotation too, sets all
  // three.
  rotated.update(plain.parameterMap(), {true, false, true});
  // The derived state comes from the rotation tensors, so it is prepared after the update and not
  // before.
  mx::eval(rotated.prepareDerivedRotationState());
  // One input has a single leading axis and one has two. Only the last axis may change, from 128
  // to 16.
  for (const mx::Shape& shape : {mx::Shape{1, 128}, mx::Shape{2, 7, 128}}) {
    auto x = mx::random::normal(shape);
    auto y = rotated(x);
    auto outShape = shape;
    outShape.back() = 16;
    EXPECT_EQ(y.shape(), outShape);
    EXPECT_LT(maxDiff(y, plain(x)), 1e-6f);
  }
}

TEST(RotateSwitchGLU, RotationWidthsAndFrozenChildren) {
  // Gate and up share one rotation over the 64 block inputs, while down has its own over the 96
  // hidden units. Both widths are multiples of the group size 32.
  RotateSwitchGLU block(64, 96, 4, 32, 3);
  EXPECT_EQ(block.gateUpRot->derivedState().scalesFlat.shape(0), 64);
  EXPECT_EQ(block.downRot->derivedState().scalesFlat.shape(0), 96);
  EXPECT_EQ(block.gateProj->weight.shape(), (mx::Shape{4, 96, 64}));
  // Unlike the standalone linear layer, whose rotation tensors are trainable, the block must keep
  // its two rotations out of the trainable set.
  for (const auto& [name, value] : block.trainableParameters())
    EXPECT_FALSE(name.find("_rot.") != std::string::npos) << name;
  // A hidden width of 80 is 2 * 32 + 16, so the down rotation cannot be split into whole groups,
  // although the input width 64 can.
  EXPECT_THROW(RotateSwitchGLU(64, 80, 4, 32, 3), std::invalid_argument);
}

// Each rotated layer of the tiny folders against NumPy's float64 result.
TEST(RotatedLayers, MatchNumPyOnTheTinyFolders) {
  // Keys have the form folder, colon, layer path, then ".x" for the input or ".y" for the result.
  // Expert blocks also have ".indices".
  auto cases = mx::load_safetensors((dataFolder() / "layer_cases.safetensors").string()).first;
  int linearCases = 0, blockCases = 0;
  for (const char* folder : {"paro_dense", "paro_moe"}) {
    auto weights = convertedFolder(folder);
    for (const auto& [key, x] : cases) {
      const std::string head = std::string(folder) + ":";
      if (!key.starts_with(head) || !key.ends_with(".x")) continue;
      // Cuts the folder head and the two characters of ".x". For "paro_moe:a.b.x" that is 14 - 9 -
      // 2 = 3 characters from position 9, giving "a.b".
      const std::string path = key.substr(head.size(), key.size() - head.size() - 2);
      const auto& expected = cases.at(head + path + ".y");
      if (path.ends_with(".switch")) {
        // Dropping the 7 characters of ".switch" and adding ".switch_mlp" turns the case's path
        // into the checkpoint's, so "m.switch" reads the tensors below "m.switch_mlp".
        const std::string b = path.substr(0, path.size() - 7) + ".switch_mlp";
        auto tensors = below(weights, b);
        // The sizes are read from the tensors themselves: hidden width from the down rotation's
        // scales, expert count from the leading axis of the gate weight, and the number of
        // rotations from the rows of theta.
        const int in = x.shape(-1), hidden = tensors.at("down_rot.channel_scales").shape(-1);
        const int experts = tensors.at("gate_proj.weight").shape(0);
        RotateSwitchGLU block(in, hidden, experts, 32, tensors.at("gate_up_rot.theta").shape(0));
        // The projections must be quantized before the update, so that the block has places for
        // the scales and biases that the checkpoint brings.
        nn::quantize(block, nn::QuantizationSpec{32, 4, "affine"});
        block.update(tensors, {true, true, true});
        for (auto* rot : {block.gateUpRot.get(), block.downRot.get()})
          mx::eval(rot->prepareDerivedRotationState());
        auto y = block(x, cases.at(head + path + ".indices"));
        ASSERT_EQ(y.shape(), expected.shape());
        EXPECT_LT(maxDiff(y, expected), 1e-4f) << key;
        ++blockCases;
        continue;
      }
      auto tensors = below(weights, path);
      const int in = x.shape(-1), out = expected.shape(-1);
      RotateQuantizedLinear layer(in, out, false, 32, 4, tensors.at("theta").shape(0));
      layer.update(tensors, {true, true, true});
      mx::eval(layer.prepareDerivedRotationState());
      EXPECT_LT(maxDiff(layer(x), expected), 1e-4f) << key;
      ++linearCases;
    }
  }
  // The loops skip keys that do not match, so a renamed case or an empty file would pass
  // unnoticed. The exact counts rule that out.
  EXPECT_EQ(linearCases, 14 + 12);  // every rotated linear layer of both folders
  EXPECT_EQ(blockCases, 1);
}

// ---- patching ------------------------------------------------------------------------------

class Traces : public CompiledTraceInvalidating {
 public:
  void invalidate() override { ++count; }
  int count = 0;
};

// Gives the patch steps one target for each outcome: layers that can be swapped, a norm that
// cannot, an expert block and a nested block. The nested one is built without an inner block,
// which ends the recursion. The trace pointer it hands out refers to its own member, so it is
// valid only while the block lives.
struct Block : nn::Module, CompiledTraceHolding {
  std::shared_ptr<nn::Linear> proj, biased, wide;
  std::shared_ptr<nn::RMSNorm> norm;
  std::shared_ptr<layers::SwitchGLU> experts;
  std::shared_ptr<Block> inner;
  Traces traces;
  explicit Block(bool withInner) {
    registerModule("proj", proj, std::make_shared<nn::Linear>(256, 64, false));
    registerModule("biased", biased, std::make_shared<nn::Linear>(256, 64, true));
    registerModule("wide", wide, std::make_shared<nn::Linear>(2048, 64, false));
    registerModule("norm", norm, std::make_shared<nn::RMSNorm>(64));
    registerModule("experts", experts, std::make_shared<layers::SwitchGLU>(256, 128, 2));
    if (withInner) registerModule("inner", inner, std::make_shared<Block>(false));
  }
  std::vector<CompiledTraceInvalidating*> compiledTraces() override { return {&traces}; }
};

// The tensors of a sound rotated layer at `m`: 256 inputs, 64 outputs, group 128, krot 8.
void addRotatedLayer(WeightMap& w, const std::string& m, bool bias = false) {
  // The widths follow from 256 inputs: 128 angles, 32 packed words at 4 bits and 2 groups of 128.
  // Zeros are enough because the patched models are never run.
  w.insert_or_assign(m + ".theta", mx::zeros({8, 128}));
  w.insert_or_assign(m + ".pairs", mx::zeros({8, 256}, mx::int16));
  w.insert_or_assign(m + ".channel_scales", mx::ones({1, 256}));
  w.insert_or_assign(m + ".weight", mx::zeros({64, 32}, mx::uint32));
  w.insert_or_assign(m + ".scales", mx::zeros({64, 2}));
  w.insert_or_assign(m + ".biases", mx::zeros({64, 2}));
  if (bias) w.insert_or_assign(m + ".bias", mx::zeros({64}));
}

std::string patchError(Block& model, const WeightMap& w, int groupSize = 128) {
  // Expert blocks are patched first, then linear layers. A clean run gives an empty string, and an
  // exception of another type passes through and fails the test.
  try {
    patchMoESwitchGLULayers(model, w, groupSize);
    patchRotationLayers(model, w, 4, groupSize);
  } catch (const ParoQuantError& e) {
    return e.message();
  }
  return "";
}

TEST(RotationPatching, ChecksReportTheFirstFault) {
  struct Case {
    std::function<void(WeightMap&)> change;
    int groupSize;
    std::string message;
  } cases[] = {
      {[](WeightMap& w) {
         w.insert_or_assign("proj.pairs", mx::zeros({8, 1024}, mx::int16));
       },
       128, "Invalid ParoQuant tensor shape for proj.pairs: expected [8, 256], got [8, 1024]"},
      {[](WeightMap& w) {
         // The theta is right for 2048 inputs (2048 / 2 = 1024) but pairs is half as wide as it
         // must be. The other four tensors have a wrong shape on purpose: the message must still
         // name pairs, so pairs is checked before them.
         w.insert_or_assign("wide.theta", mx::zeros({8, 1024}));
         w.insert_or_assign("wide.pairs", mx::zeros({8, 1024}, mx::int16));
         for (const char* t : {".channel_scales", ".weight", ".scales", ".biases"})
           w.insert_or_assign(std::string("wide") + t, mx::zeros({1}));
       },
       128, "Invalid ParoQuant tensor shape for wide.pairs: expected [8, 2048], got [8, 1024]"},
      {[](WeightMap& w) { w.erase("proj.scales"); }, 128,
       "Missing required ParoQuant tensor: proj.scales"},
      {[](WeightMap& w) { addRotatedLayer(w, "biased"); }, 128,
       "Missing required ParoQuant tensor: biased.bias"},
      {[](WeightMap& w) {
         // Only theta is present, yet the message is about the module's type and not a missing
         // tensor, so the type is checked first.
         w.insert_or_assign("norm.theta", mx::zeros({8, 32}));
       },
       128, "ParoQuant rotation layer norm is not a Linear-compatible module: RMSNorm"},
      {[](WeightMap& w) {
         // The path does exist, but it leads to a block holding other layers. It gets the same
         // message as a path that leads nowhere.
         w.insert_or_assign("inner.theta", mx::zeros({8, 32}));
       },
       128, "Unable to find ParoQuant rotation layer in model: inner"},
      {[](WeightMap& w) {
         w.insert_or_assign("nothing.theta", mx::zeros({8, 32}));
       },
       128, "Unable to find ParoQuant rotation layer in model: nothing"},
      {[](WeightMap&) {}, 96,
       "Unsupported ParoQuant rotation geometry at proj: dims must be a positive multiple of "
       "groupSize (got "
       "dims 256, groupSize 96)"},
      {[](WeightMap&) {}, 0,
       "Unsupported ParoQuant rotation geometry at proj: groupSize must be even and >= 2 (got 0)"},
      {[](WeightMap& w) {
         // A gate_up_rot tensor marks its parent as an expert block, so the block step rejects
         // proj before the linear step can reach it.
         w.insert_or_assign("proj.gate_up_rot.theta", mx::zeros({8, 128}));
       },
       128, "ParoQuant rotation layer proj is not a Linear-compatible module: Linear"},
      {[](WeightMap& w) {
         w.insert_or_assign("experts.gate_up_rot.theta", mx::zeros({8, 128}));
       },
       128, "Missing required ParoQuant tensor: experts.gate_up_rot.pairs"},
  };
  for (const auto& c : cases) {
    // Every case starts from a new model with a sound proj, so a fault elsewhere must also keep
    // proj from being swapped.
    Block model(true);
    WeightMap w;
    addRotatedLayer(w, "proj");
    c.change(w);
    EXPECT_EQ(patchError(model, w, c.groupSize), c.message);
    // Nothing was swapped before the fault.
    EXPECT_EQ(model.proj->typeName(), "Linear") << c.message;
    EXPECT_EQ(model.traces.count, 0);
  }
}

TEST(RotationPatching, SwapsLayersAndBlocksThenDropsTraces) {
  Block model(true);
  WeightMap w;
  addRotatedLayer(w, "proj");
  addRotatedLayer(w, "inner.biased", true);
  for (const char* rot : {"gate_up_rot", "down_rot"}) {
    // The shared gate and up rotation works on the block's 256 inputs, the down rotation on its
    // 128 hidden units. Their thetas are half as wide, 128 and 64.
    const int width = std::string(rot) == "gate_up_rot" ? 256 : 128;
    w.insert_or_assign(std::string("experts.") + rot + ".theta", mx::zeros({2, width / 2}));
    w.insert_or_assign(std::string("experts.") + rot + ".pairs", mx::zeros({2, width}, mx::int16));
    w.insert_or_assign(std::string("experts.") + rot + ".channel_scales", mx::ones({1, width}));
  }
  patchMoESwitchGLULayers(model, w, 128);
  EXPECT_EQ(model.traces.count, 0);  // the expert step leaves traces alone
  // The swap must reach the typed member and not only the module's list of children, since the
  // block's own code would call through this pointer.
  auto* block = dynamic_cast<RotateSwitchGLU*>(model.experts.get());
  ASSERT_TRUE(block);
  EXPECT_EQ(block->downRot->theta.shape(0), 2);
  patchRotationLayers(model, w, 4, 128);
  EXPECT_TRUE(dynamic_cast<RotateQuantizedLinear*>(model.proj.get()));
  auto* biased = dynamic_cast<RotateQuantizedLinear*>(model.inner->biased.get());
  ASSERT_TRUE(biased);
  EXPECT_TRUE(biased->bias.has_value());
  // The outer biased layer has no theta in the weights, so it must stay as it was although its
  // namesake in the inner block is swapped.
  EXPECT_EQ(model.biased->typeName(), "Linear");
  // The one linear patch call drops the traces of both blocks, once each, including the nested
  // one.
  EXPECT_EQ(model.traces.count, 1);
  EXPECT_EQ(model.inner->traces.count, 1);
}

}  // namespace
}  // namespace corlith::paro
