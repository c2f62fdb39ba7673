// Fusing quantized projections: eligibility, the views, and the per-layer state machine.
#include "runtime/layers/fused_quantized_projection.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <stdexcept>

#include "layers/layers_test_support.h"

namespace mx = mlx::core;
using namespace corlith;
using namespace corlith::layers;
using State = FusedQuantizedLinearProjectionCache::State;
using Linears = std::vector<std::shared_ptr<nn::Linear>>;

namespace {

// The output width comes first here and the input width second, the reverse of nn::Linear, so
// quantized(1024, 128) maps 128 inputs to 1024 outputs. The layer has no bias, which the fusing
// cases below rely on, since a biased projection is refused.
std::shared_ptr<nn::Linear> quantized(int out, int in, int bits = 4, int group = 64,
                                      const std::string& mode = "affine") {
  nn::Linear l(in, out, false);
  return std::make_shared<nn::QuantizedLinear>(l, group, bits, mode);
}

using corlith::layers_test::maxDiff;

// Adds no behaviour, only a different dynamic type. A refusal of this layer therefore comes from
// the exact type and not from its widths, bits or group size.
struct SubclassedQuantizedLinear : nn::QuantizedLinear {
  using nn::QuantizedLinear::QuantizedLinear;
};

}  // namespace

TEST(FusedProjection, EnvironmentSwitch) {
  struct Case {
    const char* value;
    bool enabled;
  };
  // The value counts as off after surrounding white space is dropped and case is ignored, and then
  // as a whole word: "offf" leaves the feature on. So do "no", the empty string and an unset
  // variable.
  for (Case c : {Case{" Off\n", false}, Case{"0", false}, Case{"false", false},
                 Case{"FALSE", false}, Case{"\toff ", false}, Case{"no", true}, Case{"1", true},
                 Case{"", true}, Case{"offf", true}, Case{nullptr, true}}) {
    // Streaming a null char pointer is not allowed, so the unset case prints a placeholder.
    EXPECT_EQ(parseFourGDNSwitch(c.value), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

TEST(FusedProjectionDeathTest, SwitchIsReadFromTheEnvironment) {
  // In a child process, so that the once-read value is fresh.
  EXPECT_EXIT(
      {
        setenv("MLX_QWEN_FOUR_GDN", " Off\n", 1);
        std::exit(qwen35FourGDNEnabled() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  // The codes are swapped against the block above, because an unset variable has to read as
  // enabled.
  EXPECT_EXIT(
      {
        unsetenv("MLX_QWEN_FOUR_GDN");
        std::exit(qwen35FourGDNEnabled() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(FusedProjection, FusesCompatibleProjectionsIntoViews) {
  // Both layers take 128 inputs, so their weights can be stacked along the output axis: 1024 + 256
  // = 1280 rows.
  auto a = quantized(1024, 128), b = quantized(256, 128);
  auto fusion = fuseQuantizedLinearProjections({a, b});
  // The result is dereferenced from here on, so a refusal has to end the test.
  ASSERT_TRUE(fusion);
  EXPECT_EQ(fusion->fused->outputDims(), 1280);
  EXPECT_EQ(fusion->fused->inputDims(), 128);
  EXPECT_TRUE(fusion->fused->trainableParameters().empty());
  ASSERT_EQ(fusion->sourceViews.size(), 2u);
  EXPECT_EQ(fusion->sourceViews[0]->outputDims(), 1024);
  EXPECT_EQ(fusion->sourceViews[1]->outputDims(), 256);
  auto x = mx::random::normal({3, 128});
  // Each view is checked against its own source on the same input, which would catch a slice that
  // starts at the wrong output row.
  EXPECT_LT(maxDiff((*fusion->sourceViews[0])(x), (*a)(x)), 1e-6);
  EXPECT_LT(maxDiff((*fusion->sourceViews[1])(x), (*b)(x)), 1e-6);
  // The fused output follows the order of the list: columns 0 to 1023 belong to a, and 1024 to
  // 1279 to b.
  EXPECT_LT(maxDiff((*fusion->fused)(x), mx::concatenate({(*a)(x), (*b)(x)}, -1)), 1e-6);
  // Non-affine modes fuse too (no biases array).
  auto m = fuseQuantizedLinearProjections(
      {quantized(64, 64, 4, 32, "mxfp4"), quantized(32, 64, 4, 32, "mxfp4")});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->fused->biases);
  EXPECT_EQ(m->fused->outputDims(), 96);
}

TEST(FusedProjection, RefusesIncompatibleProjections) {
  auto base = [] { return quantized(64, 128); };
  auto biased = std::make_shared<nn::QuantizedLinear>(nn::Linear(128, 64, true), 64, 4);
  auto sub = std::make_shared<SubclassedQuantizedLinear>(nn::Linear(128, 64, false), 64, 4);
  struct Case {
    const char* what;
    Linears linears;
  };
  // Most rows pair the base layer with one that differs in a single property. The mode row uses
  // group size 32 on both sides, so that the group size cannot be what refuses it.
  const std::vector<Case> cases = {
      {"one layer", {base()}},
      {"bits", {base(), quantized(64, 128, 8)}},
      {"group size", {base(), quantized(64, 128, 4, 32)}},
      {"mode, affine with non-affine",
       {quantized(64, 128, 4, 32), quantized(64, 128, 4, 32, "mxfp4")}},
      {"input width", {base(), quantized(64, 256)}},
      {"bias", {base(), biased}},
      {"bias on the first", {biased, base()}},
      {"subclass", {base(), sub}},
      {"plain linear", {base(), std::make_shared<nn::Linear>(128, 64, false)}},
  };
  // The same list goes through the free function and through a fresh cache. A refused list must
  // never reach the install callback, and it leaves the cache ineligible instead of unprepared.
  for (const auto& c : cases) {
    EXPECT_FALSE(fuseQuantizedLinearProjections(c.linears)) << c.what;
    FusedQuantizedLinearProjectionCache cache;
    int installs = 0;
    EXPECT_FALSE(cache.prepare(true, c.linears, [&](const Linears&) { ++installs; })) << c.what;
    EXPECT_EQ(cache.state(), State::ineligible) << c.what;
    EXPECT_EQ(installs, 0);
  }
}

TEST(FusedProjection, CacheLifecycle) {
  Linears sources{quantized(64, 64), quantized(32, 64)};
  Linears installed;
  int installs = 0;
  FusedQuantizedLinearProjectionCache cache;
  // The callback calls back into the cache in the middle of prepare. If that invalidate took
  // effect, the state would drop to unprepared and the isPrepared check below would fail.
  auto install = [&](const Linears& l) {
    ++installs;
    installed = l;
    cache.invalidate();  // replacing the projections invalidates; ignored while preparing
  };
  // Preparing with the feature off is not a verdict on the layers: the state stays unprepared, so
  // the next call with true can still fuse them.
  EXPECT_FALSE(cache.prepare(false, sources, install));
  EXPECT_EQ(cache.state(), State::unprepared);
  EXPECT_TRUE(cache.prepare(true, sources, install));
  EXPECT_TRUE(cache.isPrepared());
  ASSERT_TRUE(cache.fused());
  EXPECT_EQ(cache.fused()->outputDims(), 96);
  ASSERT_EQ(installed.size(), 2u);
  // This compares pointers: the installed layers are new view objects, not the sources themselves.
  EXPECT_NE(installed[0], sources[0]);
  // A prepared cache answers true without installing again, so the count stays at 1.
  EXPECT_TRUE(cache.prepare(true, sources, install));
  EXPECT_EQ(installs, 1);
  cache.invalidate();
  EXPECT_EQ(cache.state(), State::unprepared);
  EXPECT_FALSE(cache.fused());
  // After an invalidate the whole preparation runs again, which brings the install count to 2.
  EXPECT_TRUE(cache.prepare(true, sources, install));
  EXPECT_EQ(installs, 2);

  // An ineligible layer gets another chance after its weights change.
  FusedQuantizedLinearProjectionCache other;
  EXPECT_FALSE(other.prepare(true, {sources[0]}, install));
  EXPECT_EQ(other.state(), State::ineligible);
  other.invalidate();
  EXPECT_TRUE(other.prepare(true, sources, install));
}

TEST(FusedProjection, FailedInstallRollsBack) {
  Linears sources{quantized(64, 64), quantized(32, 64)};
  {
    FusedQuantizedLinearProjectionCache cache;
    std::vector<Linears> calls;
    // The list is recorded before the throw, so the failed attempt counts as well. The first call
    // gets the views and fails; the second gets the originals and succeeds.
    auto install = [&](const Linears& l) {
      calls.push_back(l);
      if (calls.size() == 1) throw std::runtime_error("slot is busy");
    };
    try {
      cache.prepare(true, sources, install);
      FAIL() << "no error";
    } catch (const FusedQuantizedLinearPreparationError& e) {
      EXPECT_EQ(e.message(),
                "unable to install fused projection views (slot is busy); the original projections "
                "were restored");
      EXPECT_EQ(e.caseName(), "preparationFailed");
      EXPECT_TRUE(e.installationError());
      EXPECT_FALSE(e.rollbackError());
    }
    ASSERT_EQ(calls.size(), 2u);
    // Vectors of shared pointers compare by address, so the rollback has to hand back the very
    // same layer objects.
    EXPECT_EQ(calls[1], sources);
    EXPECT_EQ(cache.state(), State::ineligible);
    EXPECT_FALSE(cache.fused());
    // A failed install is final until an invalidate: the next prepare returns false instead of
    // trying again.
    EXPECT_FALSE(cache.prepare(true, sources, install));
  }
  {
    FusedQuantizedLinearProjectionCache cache;
    // Throws on both calls and tells them apart by the list it gets, so that the two reasons land
    // in different places of the message.
    auto install = [&](const Linears& l) {
      throw std::runtime_error(l == sources ? "still busy" : "slot is busy");
    };
    try {
      cache.prepare(true, sources, install);
      FAIL() << "no error";
    } catch (const FusedQuantizedLinearPreparationError& e) {
      EXPECT_EQ(e.message(),
                "unable to install fused projection views (slot is busy); restoring the original "
                "projections "
                "also failed (still busy)");
      EXPECT_TRUE(e.rollbackError());
    }
    // Even when the rollback fails too, the cache ends ineligible and not stuck in the middle of
    // preparing.
    EXPECT_EQ(cache.state(), State::ineligible);
  }
}
