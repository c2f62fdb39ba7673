// Bicubic and nearest resizing against the reference framework's interpolate
// (scripts/oracle/interpolation_reference.py) and small hand-checked cases.
#include "runtime/layers/interpolation.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>

#include "layers/layers_test_support.h"

namespace mx = mlx::core;
using namespace corlith::layers;

namespace {

const std::unordered_map<std::string, mx::array>& reference() {
  // Static, so the file is read once and the tests share the arrays by reference.
  static const auto data = mx::load_safetensors((std::filesystem::path(CORLITH_SOURCE_DIR) /
                                                 "tests/layers/data/interpolation.safetensors")
                                                    .string())
                               .first;
  return data;
}

using corlith::layers_test::maxDiff;

}  // namespace

TEST(Interpolation, BicubicAntialiasedMatchesReference) {
  const auto& r = reference();
  auto x = r.at("input");
  struct Case {
    const char* key;
    SizePair size;
  };
  // The sizes cover shrinking, enlarging and a mix: 5x20 shrinks the height and stretches the
  // width, so each axis must get its own filter width.
  for (Case c : {Case{"bicubic_aa_4x6", {4, 6}}, Case{"bicubic_aa_3x5", {3, 5}},
                 Case{"bicubic_aa_16x24", {16, 24}}, Case{"bicubic_aa_5x20", {5, 20}}}) {
    // The last two arguments are align-corners, off here, and antialiasing, on.
    auto y = bicubicInterpolate(x, c.size, std::nullopt, false, true);
    EXPECT_EQ(y.shape(), r.at(c.key).shape()) << c.key;
    EXPECT_LT(maxDiff(y, r.at(c.key)), 1e-5) << c.key;
  }
  // Upsampling: antialiasing changes nothing.
  auto up = bicubicInterpolate(x, SizePair{16, 24}, std::nullopt, false, false);
  // The reference was made with antialiasing and this call runs without it. They agree because the
  // filter is widened only when an axis shrinks.
  EXPECT_LT(maxDiff(up, r.at("bicubic_aa_16x24")), 1e-5);
  // Halving by scale factor: radius 4 on each axis, weights normalised.
  EXPECT_LT(maxDiff(bicubicInterpolate(x, 0.5f, false, true), r.at("bicubic_aa_4x6")), 1e-5);
  // Without antialiasing a halving samples only the four nearest rows and columns.
  EXPECT_GT(maxDiff(bicubicInterpolate(x, 0.5f, false, false), r.at("bicubic_aa_4x6")), 1e-3);
}

TEST(Interpolation, NearestMatchesReference) {
  const auto& r = reference();
  auto x = r.at("input");
  // The bound is exactly zero because nearest resizing copies pixels and never mixes them.
  for (auto [key, size] :
       {std::pair{"nearest_4x6", SizePair{4, 6}}, std::pair{"nearest_5x7", SizePair{5, 7}},
        std::pair{"nearest_16x24", SizePair{16, 24}}})
    EXPECT_EQ(maxDiff(nearestInterpolate(x, size), r.at(key)), 0.0f) << key;
  // The image counts 0 to 15 by rows. Halving picks rows 0 and 2 and columns 0 and 2, which hold
  // 0, 2, 8 and 10.
  auto img = mx::reshape(mx::arange(16.0f), {1, 1, 4, 4});
  auto y = nearestInterpolate(img, SizePair{2, 2});
  EXPECT_TRUE(mx::array_equal(y, mx::array({0.0f, 2.0f, 8.0f, 10.0f}, {1, 1, 2, 2})).item<bool>());
  EXPECT_TRUE(mx::array_equal(nearestInterpolate(img, 0.5f), y).item<bool>());
  // Height and width scale separately: 4 · 0.75 = 3, and 4 · 1.6 = 6.4 becomes 6.
  EXPECT_EQ(nearestInterpolate(img, std::nullopt, ScalePair{0.75f, 1.6f}).shape(),
            (mx::Shape{1, 1, 3, 6}));
}

TEST(Interpolation, AlignCornersAndDtypes) {
  auto img = mx::reshape(mx::arange(20.0f), {1, 1, 4, 5});
  // With aligned corners the step is (4 - 1) / (7 - 1) = 0.5 down and (5 - 1) / (9 - 1) = 0.5
  // across.
  auto aligned = bicubicInterpolate(img, SizePair{7, 9}, std::nullopt, true, false);
  mx::eval(aligned);
  // Corners land exactly on input corners.
  EXPECT_FLOAT_EQ(mx::slice(aligned, {0, 0, 0, 0}, {1, 1, 1, 1}).item<float>(), 0.0f);
  // Output (6, 8) therefore falls on input (3, 4), the last of the 20 values, which is 19.
  EXPECT_FLOAT_EQ(mx::slice(aligned, {0, 0, 6, 8}, {1, 1, 7, 9}).item<float>(), 19.0f);
  // One output row: half-pixel centres again.
  auto oneRow = bicubicInterpolate(img, SizePair{1, 9}, std::nullopt, true, false);
  // With one output row the aligned step would divide by 1 - 1 = 0. The match covers the nine
  // columns too, so the fallback applies to both axes and not just to the short one.
  auto halfPixel = bicubicInterpolate(img, SizePair{1, 9}, std::nullopt, false, false);
  EXPECT_EQ(maxDiff(oneRow, halfPixel), 0.0f);
  auto half =
      bicubicInterpolate(mx::astype(img, mx::float16), SizePair{2, 3}, std::nullopt, false, true);
  EXPECT_EQ(half.dtype(), mx::float16);
  // The float32 result of the same resize is the yardstick; the bound leaves room for float16
  // rounding.
  EXPECT_LT(maxDiff(half, bicubicInterpolate(img, SizePair{2, 3}, std::nullopt, false, true)),
            1e-2);
}

TEST(Interpolation, Threadgroups) {
  struct Case {
    int w, h;
    std::array<int, 3> expected;
  };
  // The group is shaped by the size of the output: a wide, low one gets a wide, low group, and
  // even 3x3 gets 8 by 8. A zero extent gives the same 32 by 32 as the large square.
  for (Case c : {Case{1000, 10, {128, 8, 1}}, Case{3, 3, {8, 8, 1}}, Case{0, 5, {32, 32, 1}},
                 Case{2048, 2048, {32, 32, 1}}, Case{64, 2, {64, 8, 1}}})
    EXPECT_EQ(getOptimalThreadgroup(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(InterpolationDeathTest, NeedsSizeOrScale) {
  // Neither size nor scale is given, so the output shape cannot be worked out and the process
  // stops.
  auto img = mx::zeros({1, 1, 4, 4});
  EXPECT_DEATH(bicubicInterpolate(img, std::nullopt, std::nullopt),
               "Either size or scaleFactor must be specified");
  EXPECT_DEATH(nearestInterpolate(mx::zeros({4, 4}), SizePair{2, 2}),
               "input must be \\[B, C, H, W\\]");
}
