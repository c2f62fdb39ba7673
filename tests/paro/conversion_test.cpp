// The weight-set conversions: AutoAWQ words to MLX words, zero points to biases, the float
// type, the fused projection split, expert stacking and the shared rotation renames.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "runtime/paro/autoawq_conversion.h"
#include "runtime/paro/paro_quant_error.h"

namespace corlith::paro {
namespace {

namespace mx = mlx::core;

// Builds one 32-bit word from 4-bit values, the first in the lowest bits: {1, 2, 3, 4, 5, 6, 7, 8}
// gives 0x87654321. Give at most eight values, each below 16; a larger one would spill into its
// neighbour, and a ninth would shift by the full width of the word.
uint32_t word(std::initializer_list<uint32_t> nibblesLowFirst) {
  uint32_t w = 0, n = 0;
  for (uint32_t v : nibblesLowFirst) w |= v << (4 * n++);
  return w;
}

template <class T>
std::vector<T> valuesOf(const mx::array& a) {
  // A transposed or sliced array can have strides that do not match its logical order, so it is
  // made contiguous before the raw buffer is read. The evaluation is needed because MLX arrays are
  // lazy. T must be the array's own type, as nothing is converted here.
  auto c = mx::contiguous(a);
  mx::eval(c);
  return std::vector<T>(c.data<T>(), c.data<T>() + c.size());
}

std::vector<int> shape(const mx::array& a) { return {a.shape().begin(), a.shape().end()}; }

TEST(AutoAWQWords, UnpackReordersAndPackRestoresSequentialNibbles) {
  // Nibbles 0 to 7 of an AutoAWQ word hold columns 0, 2, 4, 6, 1, 3, 5, 7. In the second case
  // column 1 is therefore nibble 4, which is 13, and column 2 is nibble 1, which is 0.
  struct Case {
    uint32_t word;
    std::vector<uint8_t> logical;
  } cases[] = {
      {word({1, 3, 5, 7, 2, 4, 6, 8}), {1, 2, 3, 4, 5, 6, 7, 8}},
      // Top nibble 8 or more: a negative int32 reads as its unsigned bits.
      {word({15, 0, 14, 1, 13, 2, 12, 9}), {15, 13, 0, 2, 14, 12, 1, 9}},
  };
  for (const auto& c : cases) {
    // The cast keeps the bits and changes only the type, since the packed words arrive as int32. A
    // signed right shift would drag the sign bit into the top nibble.
    auto packed = mx::array(reinterpret_cast<const int32_t*>(&c.word), {1, 1}, mx::int32);
    auto unpacked = unpackAndReorder(packed);
    EXPECT_EQ(unpacked.dtype(), mx::uint8);
    EXPECT_EQ(shape(unpacked), (std::vector<int>{1, 8}));
    EXPECT_EQ(valuesOf<uint8_t>(unpacked), c.logical);
  }
  std::vector<uint8_t> sequence = {1, 2, 3, 4, 5, 6, 7, 8};
  // Packing does not interleave: value n goes to nibble n. Unpacking and then packing therefore
  // turns the AutoAWQ order into the sequential one.
  auto packed = packMLX(mx::array(sequence.data(), {1, 8}, mx::uint8));
  EXPECT_EQ(packed.dtype(), mx::uint32);
  EXPECT_EQ(valuesOf<uint32_t>(packed), (std::vector<uint32_t>{word({1, 2, 3, 4, 5, 6, 7, 8})}));
}

TEST(AutoAWQConversion, LayerShapesAndTypes) {
  WeightMap w;
  // The rows are inputs and each word holds eight outputs, so this is a 2048 x 2048 layer. The
  // converted weight is [outputs, inputs / 8], which for a square layer is the same shape. The 16
  // rows of zeros and scales are the 2048 / 128 groups, and they become the last axis.
  w.insert_or_assign("m.proj.qweight", mx::zeros({2048, 256}, mx::int32));
  w.insert_or_assign("m.proj.qzeros", mx::zeros({16, 256}, mx::int32));
  w.insert_or_assign("m.proj.scales", mx::ones({16, 2048}, mx::float16));
  w.insert_or_assign("m.proj.channel_scales", mx::ones({2048}, mx::bfloat16));
  w.insert_or_assign("m.proj.theta", mx::zeros({8, 1024}, mx::bfloat16));
  w.insert_or_assign("m.other.channel_scales", mx::ones({2048}));
  convertAutoAWQ(w, 128);
  EXPECT_FALSE(w.count("m.proj.qweight") || w.count("m.proj.qzeros"));
  EXPECT_EQ(shape(w.at("m.proj.weight")), (std::vector<int>{2048, 256}));
  EXPECT_EQ(w.at("m.proj.weight").dtype(), mx::uint32);
  for (const char* k : {"m.proj.scales", "m.proj.biases"}) {
    EXPECT_EQ(shape(w.at(k)), (std::vector<int>{2048, 16})) << k;
    EXPECT_EQ(w.at(k).dtype(), mx::bfloat16) << k;  // the angles' type
  }
  // For a converted layer the channel scales gain a leading axis of 1.
  EXPECT_EQ(shape(w.at("m.proj.channel_scales")), (std::vector<int>{1, 2048}));
  EXPECT_EQ(shape(w.at("m.other.channel_scales")),
            (std::vector<int>{2048}));  // not a converted layer
}

// A weight is scales · (q − zero): with scale 0.5 and zero 8 the bias is −4, and the converted
// word dequantizes every stored value back.
TEST(AutoAWQConversion, ZeroPointsBecomeBiases) {
  const int in = 8, out = 8;
  std::vector<uint32_t> q(in);  // row r: columns 0..7 hold (r + c) % 16
  for (int r = 0; r < in; ++r) {
    uint32_t v = 0;
    for (int n = 0; n < 8; ++n) {
      // Entry n is the column stored in nibble n. In row 1, nibble 1 holds column 2, so it gets
      // the value 3.
      static const int column[8] = {0, 2, 4, 6, 1, 3, 5, 7};
      v |= uint32_t((r + column[n]) % 16) << (4 * n);
    }
    q[r] = v;
  }
  // All eight zero points are equal, so this word reads the same in either nibble order.
  const uint32_t zeros = word({8, 8, 8, 8, 8, 8, 8, 8});
  WeightMap w;
  w.insert_or_assign("l.qweight",
                     mx::array(reinterpret_cast<const int32_t*>(q.data()), {in, 1}, mx::int32));
  w.insert_or_assign("l.qzeros",
                     mx::array(reinterpret_cast<const int32_t*>(&zeros), {1, 1}, mx::int32));
  w.insert_or_assign("l.scales", mx::full({1, out}, 0.5f));
  // The float32 angles make the converted scales and biases float32 too, which the valuesOf<float>
  // reads below rely on.
  w.insert_or_assign("l.theta", mx::zeros({1, in / 2}));
  convertAutoAWQ(w, in);
  EXPECT_EQ(valuesOf<float>(w.at("l.biases")), std::vector<float>(out, -4.0f));
  auto deq = mx::dequantize(w.at("l.weight"), w.at("l.scales"), w.at("l.biases"), in, 4);
  auto values = valuesOf<float>(deq);  // [out, in]
  // The conversion swaps the axes, so input r of output o is at o * in + r. For o = 1 and r = 2
  // the stored value is 3, giving 0.5 * 3 - 4 = -2.5. All values are multiples of one half, so
  // exact comparison holds.
  for (int o = 0; o < out; ++o)
    for (int r = 0; r < in; ++r) EXPECT_EQ(values[o * in + r], 0.5f * ((r + o) % 16) - 4.0f);
}

TEST(AutoAWQConversion, FloatTypeRules) {
  // The angles decide first, if their type is a float type; an integer theta is passed over in
  // favour of the channel scales. With neither, the answer is float16, and the float32 type of an
  // ordinary weight does not count.
  struct Case {
    std::vector<std::pair<std::string, mx::Dtype>> tensors;
    mx::Dtype expected;
  } cases[] = {
      {{{"a.theta", mx::bfloat16}, {"a.channel_scales", mx::float32}}, mx::bfloat16},
      {{{"a.theta", mx::int32}, {"a.channel_scales", mx::float32}}, mx::float32},
      {{{"a.channel_scales", mx::float32}}, mx::float32},
      {{{"a.weight", mx::float32}}, mx::float16},
  };
  for (const auto& c : cases) {
    WeightMap w;
    for (const auto& [k, t] : c.tensors) w.insert_or_assign(k, mx::zeros({2}, t));
    EXPECT_EQ(checkpointFloatDType(w), c.expected);
  }
}

TEST(AutoAWQConversion, NoQweightChangesNothingAndOddRowsAreRefused) {
  WeightMap plain;
  plain.insert_or_assign("x.scales", mx::ones({2, 4}));
  convertAutoAWQ(plain, 64);
  // Without a qweight the scales are not taken for AutoAWQ ones, so they are not transposed to 4 x
  // 2.
  EXPECT_EQ(shape(plain.at("x.scales")), (std::vector<int>{2, 4}));

  WeightMap odd;
  // Twelve rows divide evenly by the group size of 4 but not by the eight values a word holds. The
  // expected shape in the message is 12 rounded down to a multiple of eight.
  odd.insert_or_assign("x.qweight", mx::zeros({12, 1}, mx::int32));
  try {
    convertAutoAWQ(odd, 4);
    FAIL() << "expected invalidTensorShape";
  } catch (const ParoQuantError& e) {
    EXPECT_EQ(e.message(),
              "Invalid ParoQuant tensor shape for x.qweight: expected [8, 1], got [12, 1]");
  }
}

TEST(FusedProjectionSplit, FirstHalfIsB) {
  WeightMap w;
  // The values count up along the rows of two, so row 32 starts with 64. The first value of each
  // half then tells which rows it received.
  w.insert_or_assign("l.in_proj_ba.weight", mx::reshape(mx::arange(64 * 2, mx::int32), {64, 2}));
  w.insert_or_assign("l.in_proj_ba.scales", mx::zeros({64, 1}));
  w.insert_or_assign("l.in_proj_ba.biases", mx::zeros({64, 1}));
  w.insert_or_assign("l.in_proj_ba.theta", mx::zeros({1, 4}));
  w.insert_or_assign("k.in_proj_ba.weight", mx::zeros({4, 1}));
  // Only the b half is present, and that alone is enough to leave the fused tensor in place.
  w.insert_or_assign("k.in_proj_b.weight", mx::zeros({2, 1}));
  splitFusedMambaProjections(w);
  EXPECT_EQ(valuesOf<int32_t>(w.at("l.in_proj_b.weight")).front(), 0);
  EXPECT_EQ(valuesOf<int32_t>(w.at("l.in_proj_a.weight")).front(), 64);
  for (const char* t : {"weight", "scales", "biases"}) {
    EXPECT_EQ(w.at(std::string("l.in_proj_b.") + t).shape(0), 32) << t;
    EXPECT_EQ(w.at(std::string("l.in_proj_a.") + t).shape(0), 32) << t;
    EXPECT_FALSE(w.count(std::string("l.in_proj_ba.") + t)) << t;
  }
  EXPECT_TRUE(w.count("l.in_proj_ba.theta"));   // rotations are not split
  EXPECT_TRUE(w.count("k.in_proj_ba.weight"));  // its halves already exist
}

TEST(ExpertStacking, CompleteTensorNamesStackOthersStay) {
  WeightMap w;
  for (int e = 0; e < 64; ++e) {
    const std::string p = "model.layers.3.mlp.experts." + std::to_string(e) + ".gate_proj.";
    // Filling each tensor with its expert number makes the stacking order visible in the result.
    w.insert_or_assign(p + "weight", mx::full({4, 2}, static_cast<uint32_t>(e), mx::uint32));
    w.insert_or_assign(p + "scales", mx::zeros({4, 1}));
    // Expert 5 has no biases, so that name has 63 of 64 tensors. Completeness is judged for each
    // tensor name, so the weights and scales still stack while the biases keep their original
    // keys.
    if (e != 5) w.insert_or_assign(p + "biases", mx::zeros({4, 1}));
  }
  w.insert_or_assign("model.layers.3.mlp.experts.gate_proj.weight", mx::zeros({1}));  // two parts
  w.insert_or_assign("model.layers.3.mlp.experts.x.up_proj.weight",
                     mx::zeros({1}));  // not a number
  stackMoEExpertWeights(w);
  const std::string g = "model.layers.3.mlp.switch_mlp.gate_proj.";
  EXPECT_EQ(shape(w.at(g + "weight")), (std::vector<int>{64, 4, 2}));
  // Experts must be ordered by number, not by key text: as text "9" sorts last, and index 63 would
  // then hold expert 9.
  EXPECT_EQ(valuesOf<uint32_t>(mx::take(w.at(g + "weight"), 63, 0)).front(), 63u);
  EXPECT_EQ(shape(w.at(g + "scales")), (std::vector<int>{64, 4, 1}));
  EXPECT_FALSE(w.count(g + "biases"));
  EXPECT_TRUE(w.count("model.layers.3.mlp.experts.0.gate_proj.biases"));
  EXPECT_FALSE(w.count("model.layers.3.mlp.experts.0.gate_proj.weight"));
  EXPECT_TRUE(w.count("model.layers.3.mlp.experts.gate_proj.weight"));
  EXPECT_TRUE(w.count("model.layers.3.mlp.experts.x.up_proj.weight"));
}

TEST(SharedExpertRotations, RenamedToBlockChildren) {
  WeightMap w;
  w.insert_or_assign("b.mlp.experts.down_weight_channel_scales", mx::ones({32}));
  w.insert_or_assign("b.mlp.experts.gate_up_weight_theta", mx::zeros({3, 32}));
  w.insert_or_assign("b.mlp.experts.gate_up_weight_pairs", mx::zeros({3, 64}, mx::int16));
  remapSharedMoERotations(w);
  // The channel scales gain a leading axis of 1, while the angles, already two-dimensional, keep
  // their shape.
  EXPECT_EQ(shape(w.at("b.mlp.switch_mlp.down_rot.channel_scales")), (std::vector<int>{1, 32}));
  EXPECT_EQ(shape(w.at("b.mlp.switch_mlp.gate_up_rot.theta")), (std::vector<int>{3, 32}));
  EXPECT_TRUE(w.count("b.mlp.switch_mlp.gate_up_rot.pairs"));
  // The count stays at three, so the entries were moved to the new names and no old key is left
  // behind.
  EXPECT_EQ(w.size(), 3u);
}

}  // namespace
}  // namespace corlith::paro
