// The pairwise rotation: geometry rules, the maths against a direct float64 reference, the
// launch layout and kernel selection, the kernel cache and the source texts.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <cmath>
#include <numeric>
#include <random>

#include "runtime/paro/pairwise_rotation.h"
#include "tests/support/fresh_process.h"

namespace corlith::paro {
namespace {

namespace mx = mlx::core;

// Converts to float32 so that half-precision results can be compared as well, and evaluates before
// reading, because a lazy array has no data until then. The values are copied out, so the result
// does not depend on the array's lifetime.
std::vector<float> values(const mx::array& a) {
  auto f = mx::astype(a, mx::float32);
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// A module of the given geometry with one round where pair p of every group is (2p, 2p+1) at
// `angle`, unit scales unless given.
void setSimplePairs(PairwiseRotation& rot, int dims, int gs, float angle) {
  std::vector<int16_t> pairs(dims);
  // Indices are local to their group: with groups of 64, channel 65 gets index 1, so group 1
  // starts again with the pair (0, 1).
  for (int c = 0; c < dims; ++c) pairs[c] = static_cast<int16_t>(c % gs);
  rot.pairs = mx::array(pairs.data(), {1, dims}, mx::int16);
  // One angle for each pair, so half as many as there are channels.
  rot.theta = mx::full({1, dims / 2}, angle, mx::float32);
}

TEST(RotationGeometry, RulesInOrder) {
  // Several rows break more than one rule, and the expected text is that of the first. 256 is no
  // multiple of 3 either, yet the message is about evenness; a group size of 0 is refused before
  // anything is divided by it.
  struct Case {
    int dims, gs, krot;
    std::optional<std::string> text;
  } cases[] = {
      {256, 128, 0, "krot must be >= 1 (got 0)"},
      {256, 3, 8, "groupSize must be even and >= 2 (got 3)"},
      {256, 0, 8, "groupSize must be even and >= 2 (got 0)"},
      {8192, 4096, 8, "groupSize must be <= 2048 (got 4096)"},
      {100, 64, 8, "dims must be a positive multiple of groupSize (got dims 100, groupSize 64)"},
      {64, 128, 8, "dims must be a positive multiple of groupSize (got dims 64, groupSize 128)"},
      {256, 128, 8, std::nullopt},
      {4096, 2048, 1, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rotationGeometryProblem(c.dims, c.gs, c.krot), c.text)
        << c.dims << "," << c.gs << "," << c.krot;
  // The constructor refuses the same geometry by throwing, so no module exists with a group cut
  // short: 100 channels would leave 36 after one group of 64.
  EXPECT_THROW(PairwiseRotation(100, 64, 8), std::invalid_argument);
}

TEST(PairwiseRotation, FreshModuleIsIdentityAndFrozen) {
  PairwiseRotation rot(256, 128, 8);
  // 8 rounds with 256 / 2 = 128 pairs each.
  EXPECT_EQ(rot.theta.shape(), (mx::Shape{8, 128}));
  EXPECT_EQ(rot.pairs.dtype(), mx::int16);
  EXPECT_EQ(rot.channelScales.shape(), (mx::Shape{1, 256}));
  EXPECT_TRUE(rot.trainableParameters().empty());
  auto x = mx::random::normal({3, 256});
  // Exact equality is right here: with angle 0 each pair gives a·1 + b·0, which loses nothing in
  // floating point.
  EXPECT_EQ(values(rot.rotate(x)), values(x));
}

TEST(PairwiseRotation, QuarterTurnMovesChannelOneIntoZero) {
  // The two sizes take different kernels: 128 has the simdgroup form and 64 the generic one.
  for (int gs : {128, 64}) {
    // Two groups, so a kernel that forgot to add the group's offset would fail on the second.
    const int dims = 2 * gs;
    PairwiseRotation rot(dims, gs, 1);
    setSimplePairs(rot, dims, gs, static_cast<float>(M_PI / 2));
    // Has to follow the assignments and come before rotate: the kernel is fed packed pairs,
    // cosines and sines, not the pairs and angles just set.
    rot.prepareDerivedRotationState();
    std::vector<float> in(dims);
    // Channel c holds c + 1. For groups of 128, channels 128 and 129 hold 129 and 130 and come out
    // as 130 and -129, which shows the sign convention: the first of a pair gains b·sin, the
    // second loses a·sin.
    std::iota(in.begin(), in.end(), 1.0f);
    auto out = values(rot.rotate(mx::array(in.data(), {1, dims})));
    for (int g = 0; g < 2; ++g) {
      EXPECT_NEAR(out[g * gs], in[g * gs + 1], 1e-5) << "gs " << gs;
      EXPECT_NEAR(out[g * gs + 1], -in[g * gs], 1e-5) << "gs " << gs;
      EXPECT_NEAR(out[g * gs + 2], in[g * gs + 3], 1e-5);
    }
  }
}

TEST(PairwiseRotation, ScalesApplyBeforeTheRounds) {
  PairwiseRotation rot(128, 64, 1);
  // With angle 0 the round changes nothing, so the scales are the one thing that can alter the
  // output, and channel 5 must come out doubled in both rows.
  setSimplePairs(rot, 128, 64, 0.0f);
  std::vector<float> scales(128, 1.0f);
  scales[5] = 2.0f;
  rot.channelScales = mx::array(scales.data(), {1, 128});
  rot.prepareDerivedRotationState();
  auto x = mx::random::normal({2, 128});
  auto in = values(x), out = values(rot.rotate(x));
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 128; ++c)
      EXPECT_FLOAT_EQ(out[r * 128 + c], in[r * 128 + c] * (c == 5 ? 2.0f : 1.0f));
}

// Random perfect pairings and angles against a float64 loop over rounds, for both kernel forms,
// one and several rows (a partial last tile included), inputs of rank 1 to 3.
TEST(PairwiseRotation, MatchesDirectRoundsForRandomPairings) {
  // The fixed seed gives the same pairings, angles and scales in each run.
  std::mt19937 rng(7);
  struct Case {
    int gs, krot;
    mx::Shape shape;
  } cases[] = {{128, 3, {5, 256}}, {64, 2, {1, 128}}, {32, 4, {2, 3, 96}}, {128, 1, {256}}};
  for (const auto& c : cases) {
    const int dims = c.shape.back();
    PairwiseRotation rot(dims, c.gs, c.krot);
    std::vector<int16_t> pairs(static_cast<size_t>(c.krot) * dims);
    std::vector<float> theta(static_cast<size_t>(c.krot) * dims / 2), scales(dims);
    std::uniform_real_distribution<float> angle(-3.1f, 3.1f), scale(0.5f, 1.5f);
    for (int k = 0; k < c.krot; ++k)
      for (int g = 0; g < dims / c.gs; ++g) {
        // A shuffled 0..gs-1 read two at a time puts each channel of the group in exactly one
        // pair, so the pairs of a round do not depend on each other and their order cannot matter.
        std::vector<int16_t> perm(c.gs);
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        std::copy(perm.begin(), perm.end(), pairs.begin() + k * dims + g * c.gs);
      }
    for (auto& t : theta) t = angle(rng);
    for (auto& s : scales) s = scale(rng);
    rot.pairs = mx::array(pairs.data(), {c.krot, dims}, mx::int16);
    rot.theta = mx::array(theta.data(), {c.krot, dims / 2});
    rot.channelScales = mx::array(scales.data(), {1, dims});
    mx::eval(rot.prepareDerivedRotationState());
    auto x = mx::random::normal(c.shape);
    auto y = rot.rotate(x);
    ASSERT_EQ(y.shape(), c.shape);
    auto in = values(x), out = values(y);
    const size_t rows = in.size() / dims;
    for (size_t r = 0; r < rows; ++r) {
      std::vector<double> t(dims);
      // The scale comes before the first round; applied after the rounds it would give other
      // values, because a rotation mixes channels of different scale.
      for (int ch = 0; ch < dims; ++ch) t[ch] = double(in[r * dims + ch]) * scales[ch];
      for (int k = 0; k < c.krot; ++k)
        for (int g = 0; g < dims / c.gs; ++g)
          for (int p = 0; p < c.gs / 2; ++p) {
            // Round, group and pair are laid out in that order, two entries to a pair. With 256
            // channels and groups of 128, round 1, group 1, pair 3 is read at 256 + 128 + 6 = 390,
            // and its angle at 128 + 64 + 3 = 195.
            const int i = g * c.gs + pairs[k * dims + g * c.gs + 2 * p];
            const int j = g * c.gs + pairs[k * dims + g * c.gs + 2 * p + 1];
            // Both old values are read before either is written; otherwise the second line of the
            // rotation would use the already rotated first channel.
            const double a = t[i], b = t[j], th = theta[k * dims / 2 + g * c.gs / 2 + p];
            const double cs = std::cos(float(th)), sn = std::sin(float(th));
            t[i] = a * cs + b * sn;
            t[j] = b * cs - a * sn;
          }
      for (int ch = 0; ch < dims; ++ch)
        ASSERT_NEAR(out[r * dims + ch], t[ch], 1e-4) << r << "," << ch;
    }
  }
}

TEST(PairwiseRotation, HalfPrecisionInputsKeepTheirType) {
  PairwiseRotation rot(128, 64, 1);
  setSimplePairs(rot, 128, 64, static_cast<float>(M_PI / 2));
  rot.prepareDerivedRotationState();
  for (auto dtype : {mx::bfloat16, mx::float16}) {
    auto x = mx::astype(mx::random::normal({4, 128}), dtype);
    auto y = rot.rotate(x);
    EXPECT_EQ(y.dtype(), dtype);
    auto in = values(x), out = values(y);
    // The cosine of the float nearest π/2 is about 4e-8 and not zero, but that remainder normally
    // vanishes when the result is rounded to half precision, so the swap is compared exactly.
    EXPECT_EQ(out[0], in[1]);
    EXPECT_EQ(out[1], -in[0]);
  }
}

// A state of other rounds or width than the call states would be read past its end.
TEST(PairwiseRotation, DispatchRefusesMismatchedState) {
  // A state for 128 channels and 2 rounds. The calls below ask in turn for 3 rounds, for 64
  // channels, and for groups of 48, which do not divide 128.
  RotationDerivedState state(128, 2);
  auto x = mx::zeros({3, 128});
  EXPECT_THROW(dispatchPairwiseRotation(x, state, 64, 3), std::invalid_argument);
  EXPECT_THROW(dispatchPairwiseRotation(mx::zeros({3, 64}), state, 64, 2), std::invalid_argument);
  EXPECT_THROW(dispatchPairwiseRotation(x, state, 48, 2), std::invalid_argument);
  // The call alone only builds a lazy array; the evaluation makes the kernel run.
  EXPECT_NO_THROW(mx::eval(dispatchPairwiseRotation(x, state, 64, 2)));
}

TEST(PairwiseRotation, ZeroRowsComeBackUnchanged) {
  PairwiseRotation rot(128, 64, 2);
  auto x = mx::zeros({0, 128});
  // Read before the call, so the equal count afterwards shows that an empty input returns without
  // a kernel being made for it.
  const size_t kernels = rotationKernelCacheSize();
  auto y = dispatchPairwiseRotation(x, rot.derivedState(), 64, 2);
  EXPECT_EQ(y.shape(), x.shape());
  EXPECT_EQ(rotationKernelCacheSize(), kernels);
}

// A pair index outside its group is data from a damaged file; it must not reach past the
// group's channels.
TEST(PairwiseRotation, OutOfGroupPairIsSkipped) {
  PairwiseRotation rot(128, 64, 1);
  setSimplePairs(rot, 128, 64, static_cast<float>(M_PI / 2));
  std::vector<int16_t> pairs(128);
  for (int c = 0; c < 128; ++c) pairs[c] = static_cast<int16_t>(c % 64);
  pairs[1] = 200;  // pair 0 of group 0: (0, 200)
  rot.pairs = mx::array(pairs.data(), {1, 128}, mx::int16);
  rot.prepareDerivedRotationState();
  std::vector<float> in(128);
  std::iota(in.begin(), in.end(), 1.0f);
  auto out = values(rot.rotate(mx::array(in.data(), {1, 128})));
  // The whole pair is dropped, not just its bad half: channel 0 keeps its value and so does
  // channel 1, which no pair names any more. Pair (2, 3) still turns.
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1], in[1]);
  EXPECT_NEAR(out[2], in[3], 1e-5);
}

TEST(RotationPairs, PackLowIndexInLowBits) {
  std::vector<int16_t> pairs(512, 0);
  pairs[0] = 5;
  // 300 does not fit in eight bits, so this also shows that each index has sixteen bits of its
  // own.
  pairs[1] = 300;
  auto packed = packPairs(mx::array(pairs.data(), {1, 512}, mx::int16), 512);
  mx::eval(packed);
  ASSERT_EQ(packed.shape(), (mx::Shape{1, 256}));
  EXPECT_EQ(packed.dtype(), mx::int32);
  // The second index sits in the high half: 300 · 65536 + 5 = 19660805. Two int16 entries become
  // one int32, hence 256 values from 512.
  EXPECT_EQ(packed.data<int32_t>()[0], 300 * 65536 + 5);
}

TEST(RotationLaunch, TilesThreadsAndKernelForms) {
  // A single row gets the one-row form; larger batches use tiles of four, rounded up, so 5 rows
  // take 2 tiles and 9 take 3. The generic kernel has one thread for each pair (64 / 2 = 32, 2048
  // / 2 = 1024), while the form for 128 spreads 64 pairs over 32 threads.
  struct Case {
    int batch, dims, gs;
    int rows, threads, tiles;
    const char* kernel;
  } cases[] = {
      {1, 256, 128, 1, 32, 1, "paro_rotate_r1_k8_float"},
      {2, 256, 128, 4, 32, 1, "paro_rotate_r4_k8_float"},
      {5, 256, 128, 4, 32, 2, "paro_rotate_r4_k8_float"},
      {1, 128, 64, 1, 32, 1, "paro_rotate_generic_r1_g64_k8_float"},
      {9, 4096, 2048, 4, 1024, 3, "paro_rotate_generic_r4_g2048_k8_float"},
  };
  for (const auto& c : cases) {
    auto launch = rotationLaunch(c.batch, c.dims, c.gs);
    EXPECT_EQ(launch.rowsPerTile, c.rows);
    EXPECT_EQ(launch.threadsPerThreadgroup, c.threads);
    EXPECT_EQ(launch.tiles(), c.tiles);
    // The grid counts threads, not threadgroups: 5 rows of 256 channels give 32 · 2 = 64 across
    // for the tiles and 256 / 128 = 2 down for the groups.
    EXPECT_EQ(launch.grid, (std::array<int, 3>{c.threads * c.tiles, c.dims / c.gs, 1}));
    EXPECT_EQ(launch.threadgroup, (std::array<int, 3>{c.threads, 1, 1}));
    EXPECT_EQ(getRotationKernel(launch.rowsPerTile, c.gs, 8, mx::float32)->name(), c.kernel);
  }
  // The type is part of the name under its Metal spelling, so variants that differ only in type do
  // not share a name.
  EXPECT_EQ(getRotationKernel(4, 128, 8, mx::bfloat16)->name(), "paro_rotate_r4_k8_bfloat16_t");
  EXPECT_EQ(getRotationKernel(1, 64, 8, mx::float16)->name(), "paro_rotate_generic_r1_g64_k8_half");
  EXPECT_THROW(getRotationKernel(1, 64, 8, mx::int32), std::invalid_argument);
}

TEST(RotationKernelCache, OneKernelPerKey) {
  // The cache lives as long as the process: only a fresh one has not made the second key yet.
  test_support::inFreshProcess([] {
    auto a = getRotationKernel(4, 96, 5, mx::bfloat16);
    const size_t after = rotationKernelCacheSize();
    EXPECT_EQ(getRotationKernel(4, 96, 5, mx::bfloat16), a);
    EXPECT_EQ(rotationKernelCacheSize(), after);
    // Only the type differs from the first key, and that alone must give a second kernel and raise
    // the count by one.
    auto b = getRotationKernel(4, 96, 5, mx::float16);
    EXPECT_NE(a, b);
    EXPECT_EQ(rotationKernelCacheSize(), after + 1);
    // MLX binds inputs to these names by position, so the order is as binding as the names:
    // swapping cos_theta and sin_theta would still run, with wrong results.
    EXPECT_EQ(RotationKernel::inputNames(),
              (std::vector<std::string>{"x", "packed_pairs", "cos_theta", "sin_theta",
                                        "channel_scales", "params"}));
    EXPECT_EQ(RotationKernel::outputNames(), (std::vector<std::string>{"out"}));
  });
}

TEST(RotationKernelSource, ConstantsTypesAndBarriers) {
  auto simd = simdgroupMetalSource(4, 8, "bfloat16_t", "bfloat4");
  // rfind with start position 0 can match only at the beginning, so this tests a prefix: the
  // constants must stand before the code that uses them.
  EXPECT_EQ(simd.rfind("constexpr int ROWS_PER_TILE = 4;\nconstexpr int KROT = 8;\n", 0), 0u);
  EXPECT_NE(simd.find("bfloat4"), std::string::npos);
  EXPECT_NE(simd.find("simdgroup_barrier(mem_flags::mem_threadgroup)"), std::string::npos);
  // The simdgroup form reads the group size at run time, whereas the generic source below has it
  // as a constant and therefore carries it in the kernel's name.
  EXPECT_NE(simd.find("group_size = params[3]"), std::string::npos);
  auto generic = genericMetalSource(1, 64, 3, "half");
  EXPECT_EQ(generic.rfind("constexpr int ROWS_PER_TILE = 1;\nconstexpr int GROUP_SIZE = "
                          "64;\nconstexpr int KROT = 3;\n",
                          0),
            0u);
  EXPECT_NE(generic.find("threadgroup_barrier(mem_flags::mem_threadgroup)"), std::string::npos);
  EXPECT_NE(generic.find("half(buf["), std::string::npos);
  // Ties the text checks to real use: the kernel handed out for this key is built from the same
  // source.
  EXPECT_EQ(getRotationKernel(1, 64, 3, mx::float16)->source(), generic);
}

}  // namespace
}  // namespace corlith::paro
