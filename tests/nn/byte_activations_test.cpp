// Short prompts' quantized products on rounded activations (int16 codes by default; 4-bit
// weights also on byte codes when asked): the rounding on every path against the plain loop, bit
// for bit; products against a reference that multiplies the dequantized weights by the same
// rounded rows (1e-5), against the float product within the rounding's bound and (the default)
// within 2e-3 of the largest output; several batches on one input as each alone; the float route
// when asked for.
#include "runtime/nn/byte_activations.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <string>
#include <vector>

#include "nn_test_support.h"
#include "runtime/nn/quantized_kernels.h"

namespace corlith::byte_activations_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {

using nn_test::scaleName;
using nn_test::scaleTypeOf;

struct Weights {
  mx::array w, scales, biases;
  QuantizedFormat format;
  int N, K;
  std::vector<float> dequantized;  // [N, K]
};

Weights makeWeights(int N, int K, int bits, int groupSize, mx::Dtype dtype) {
  auto parts = mx::quantize(mx::astype(mx::random::normal({N, K}), dtype), groupSize, bits);
  auto deq = mx::astype(mx::dequantize(parts[0], mx::astype(parts[1], mx::float32),
                                       mx::astype(parts[2], mx::float32), groupSize, bits),
                        mx::float32);
  mx::eval(parts[0], parts[1], parts[2], deq);
  QuantizedFormat f;
  f.bits = bits;
  f.groupSize = groupSize;
  f.scaleType = scaleTypeOf(dtype);
  return {parts[0],
          parts[1],
          parts[2],
          f,
          N,
          K,
          std::vector<float>(deq.data<float>(), deq.data<float>() + deq.size())};
}

QuantizedProduct productOf(const Weights& h, const float* x, int M, float* out) {
  QuantizedProduct p;
  p.x = x;
  p.w = h.w.data<std::uint8_t>();
  p.scales = h.scales.data<std::uint8_t>();
  p.biases = h.biases.data<std::uint8_t>();
  p.out = out;
  p.M = M;
  p.N = h.N;
  p.K = h.K;
  p.format = h.format;
  return p;
}

std::vector<float> randomRows(int M, int K) {
  // Rows of unlike scales, as a model's hidden states have: some blocks far larger than others.
  auto x = mx::multiply(mx::random::normal({M, K / 32, 32}),
                        mx::exp(mx::multiply(mx::random::normal({M, K / 32, 1}), mx::array(1.5f))));
  x = mx::contiguous(mx::reshape(x, {M, K}));
  mx::eval(x);
  return std::vector<float>(x.data<float>(), x.data<float>() + x.size());
}

// Row m's code for value k, whatever the layout.
int codeOf(const ByteRows& r, int m, int k) {
  const std::size_t row = static_cast<std::size_t>(m) * r.K;
  if (!r.codes.empty()) return r.codes[row + (k / 64) * 64 + (k % 2) * 32 + (k % 64) / 2];
  if (r.split) return r.wide[row + (k / 64) * 64 + (k % 4) * 16 + (k % 64) / 4];
  return r.wide[row + k];
}

// The rounded routes: int16 codes, and for 4-bit weights byte codes.
struct Route {
  PromptActivations activations;
  const char* name;
};
const Route routes[] = {{PromptActivations::words, "words"}, {PromptActivations::bytes, "bytes"}};

bool byteCodes(const Route& route, int bits) {
  return route.activations == PromptActivations::bytes && bits == 4;
}

// Σ_k w[n, k]·x̂[m, k] in double, x̂ the rounded rows; `magnitude` Σ |w·x̂|.
void reference(const Weights& h, const ByteRows& r, int m, int n, double& exact,
               double& magnitude) {
  exact = magnitude = 0.0;
  for (int k = 0; k < h.K; ++k) {
    const double xk = static_cast<double>(r.step[m * (h.K / 32) + k / 32]) * codeOf(r, m, k);
    const double t = xk * h.dequantized[static_cast<std::size_t>(n) * h.K + k];
    exact += t;
    magnitude += std::fabs(t);
  }
}

// CTest runs every test binary on the float route (cmake/CorlithHelpers.cmake); the kernel tests
// in this binary take the int16 route unless a test asks for another.
class DefaultRoute : public testing::Environment {
 public:
  void SetUp() override { setPromptActivations(PromptActivations::words); }
};
const auto* const defaultRoute = testing::AddGlobalTestEnvironment(new DefaultRoute);

}  // namespace

TEST(ByteActivations, VectorRoundingEqualsThePlainLoop) {
  mx::random::seed(81);
  for (auto [bits, bytes] : {std::pair{4, true}, {4, false}, {8, false}})
    for (int groupSize : {32, 64, 128}) {
      const int M = 13, K = 1152;
      auto x = randomRows(M, K);
      // Ties, zeros and a row of zeros.
      x[5] = 0.0f;
      for (int k = 0; k < K; ++k) x[2 * K + k] = 0.0f;
      for (int k = 0; k < 32; ++k) x[3 * K + k] = static_cast<float>(k - 16) * 0.5f;
      ByteRows plain, vector;
      roundRowsToBytes(x.data(), M, K, groupSize, bits, bytes, KernelPath::scalar, plain);
      for (KernelPath path : availableKernelPaths()) {
        roundRowsToBytes(x.data(), M, K, groupSize, bits, bytes, path, vector);
        const std::string what = std::string(kernelPathName(path)) + " " + std::to_string(bits) +
                                 "-bit g" + std::to_string(groupSize) +
                                 (bytes ? " bytes" : " words");
        EXPECT_EQ(vector.codes, plain.codes) << what;
        EXPECT_EQ(vector.wide, plain.wide) << what;
        EXPECT_EQ(vector.step, plain.step) << what;
        EXPECT_EQ(vector.pairedStep, plain.pairedStep) << what;
        EXPECT_EQ(vector.groupSum, plain.groupSum) << what;
      }
      // Each block's largest value at the largest code, zeros for the zero row.
      const int most = bytes ? 127 : 32767;
      for (int m = 0; m < M; ++m)
        for (int b = 0; b < K / 32; ++b) {
          int largest = 0;
          for (int i = 0; i < 32; ++i)
            largest = std::max(largest, std::abs(codeOf(plain, m, b * 32 + i)));
          EXPECT_EQ(largest, m == 2 ? 0 : most) << bits << "-bit row " << m << " block " << b;
        }
    }
}

TEST(ByteActivations, ProductsEqualTheRoundedReference) {
  mx::random::seed(82);
  bool ran = false;
  for (const Route& route : routes)
    for (int bits : {4, 8})
      for (int groupSize : {32, 64, 128})
        for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16})
          for (auto [M, N] : {std::pair{9, 37}, {16, 300}, {33, 64}, {64, 23}}) {
            const int K = 640;
            Weights h = makeWeights(N, K, bits, groupSize, dtype);
            auto x = randomRows(M, K);
            ByteRows r;
            roundRowsToBytes(x.data(), M, K, groupSize, bits, byteCodes(route, bits),
                             KernelPath::scalar, r);
            setPromptActivations(route.activations);
            for (KernelPath path : availableKernelPaths()) {
              std::vector<float> out(static_cast<std::size_t>(M) * N);
              QuantizedProduct p = productOf(h, x.data(), M, out.data());
              if (!usesByteActivations(p, path)) continue;
              ran = true;
              runQuantizedProduct(p, path);
              int failures = 0;
              for (int m = 0; m < M; ++m)
                for (int n = 0; n < N; ++n) {
                  double exact, magnitude;
                  reference(h, r, m, n, exact, magnitude);
                  const double got = out[static_cast<std::size_t>(m) * N + n];
                  if (!(std::fabs(got - exact) <= 1e-5 * magnitude + 1e-6) && failures++ < 3)
                    ADD_FAILURE() << route.name << " " << bits << "-bit g" << groupSize << " "
                                  << scaleName(dtype) << " M" << M << " N" << N << " "
                                  << kernelPathName(path) << " [" << m << ", " << n << "]: " << got
                                  << " vs " << exact;
                }
            }
            setPromptActivations(PromptActivations::words);
          }
  if (!ran) GTEST_SKIP() << "no vector path here";
}

// Against the float product of the dequantized weights: within the rounding's bound, half a
// step a value (step = the block's max |x| / 32767, for byte codes / 127).
TEST(ByteActivations, ProductsStayWithinTheRoundingOfTheFloatProduct) {
  mx::random::seed(83);
  const int M = 20, N = 48, K = 1024;
  const KernelPath path = availableKernelPaths().back();
  for (const Route& route : routes)
    for (int bits : {4, 8}) {
      Weights h = makeWeights(N, K, bits, 64, mx::float16);
      auto x = randomRows(M, K);
      std::vector<float> out(static_cast<std::size_t>(M) * N);
      QuantizedProduct p = productOf(h, x.data(), M, out.data());
      if (!usesByteActivations(p, path)) GTEST_SKIP() << "no vector path here";
      setPromptActivations(route.activations);
      runQuantizedProduct(p, path);
      setPromptActivations(PromptActivations::words);
      const double most = byteCodes(route, bits) ? 127.0 : 32767.0;
      double worst = 0.0;
      for (int m = 0; m < M; ++m)
        for (int n = 0; n < N; ++n) {
          double exact = 0.0, bound = 0.0;
          for (int k = 0; k < K; ++k) {
            const float w = h.dequantized[static_cast<std::size_t>(n) * K + k];
            exact += static_cast<double>(x[m * K + k]) * w;
            float amax = 0.0f;
            for (int i = k / 32 * 32; i < k / 32 * 32 + 32; ++i)
              amax = std::max(amax, std::fabs(x[m * K + i]));
            bound += std::fabs(w) * amax / most / 2.0;
          }
          const double error = std::fabs(out[m * N + n] - exact);
          EXPECT_LE(error, bound * 1.0001 + 1e-4)
              << route.name << " " << bits << "-bit [" << m << ", " << n << "]";
          worst = std::max(worst, error / bound);
        }
      // The bound is a worst case; errors that add up at random stay far below it.
      if (byteCodes(route, bits)) {
        EXPECT_LT(worst, 0.5) << bits << "-bit";
      }
    }
}

// Layers cut in batches on one input (as projections together run them), batches on inputs of
// their own, and output rows further apart than N: each batch as its own product, bit for bit.
TEST(ByteActivations, BatchesGiveEachProductsFloats) {
  mx::random::seed(84);
  const int M = 24, N = 40, K = 512, batches = 3;
  for (const Route& route : routes)
    for (int bits : {4, 8}) {
      setPromptActivations(route.activations);
      std::vector<Weights> layers;
      for (int b = 0; b < batches; ++b) layers.push_back(makeWeights(N, K, bits, 32, mx::bfloat16));
      const KernelPath path = availableKernelPaths().back();
      auto x = randomRows(2 * M, K);
      std::vector<std::vector<float>> alone;
      for (int b = 0; b < batches; ++b) {
        alone.emplace_back(static_cast<std::size_t>(M) * N);
        QuantizedProduct p =
            productOf(layers[b], x.data() + (b == 2 ? M * K : 0), M, alone[b].data());
        if (!usesByteActivations(p, path)) GTEST_SKIP() << "no vector path here";
        runQuantizedProduct(p, path);
      }
      const std::uint8_t* w0 = layers[0].w.data<std::uint8_t>();
      const std::uint8_t* s0 = layers[0].scales.data<std::uint8_t>();
      const std::uint8_t* b0 = layers[0].biases.data<std::uint8_t>();
      std::vector<std::int64_t> xo, wo, so, bo, oo, os;
      const std::int64_t width = batches * N + 5;  // the outputs side by side in rows of `width`
      for (int b = 0; b < batches; ++b) {
        xo.push_back(b == 2 ? M * K : 0);
        wo.push_back(layers[b].w.data<std::uint8_t>() - w0);
        so.push_back((layers[b].scales.data<std::uint8_t>() - s0) / 2);
        bo.push_back((layers[b].biases.data<std::uint8_t>() - b0) / 2);
        oo.push_back(b * N);
        os.push_back(width);
      }
      std::vector<float> together(static_cast<std::size_t>(M) * width, -1.0f);
      QuantizedProduct p = productOf(layers[0], x.data(), M, together.data());
      p.batches = batches;
      p.xOffsets = xo.data();
      p.wOffsets = wo.data();
      p.scaleOffsets = so.data();
      p.biasOffsets = bo.data();
      p.outOffsets = oo.data();
      p.outRowStrides = os.data();
      runQuantizedProduct(p, path);
      for (int b = 0; b < batches; ++b)
        for (int m = 0; m < M; ++m)
          for (int n = 0; n < N; ++n)
            ASSERT_EQ(together[m * width + b * N + n], alone[b][m * N + n])
                << bits << "-bit batch " << b << " [" << m << ", " << n << "]";
      for (int m = 0; m < M; ++m)
        for (int n = batches * N; n < width; ++n) ASSERT_EQ(together[m * width + n], -1.0f);
      setPromptActivations(PromptActivations::words);
    }
}

// The float route when asked for: the tiled product's floats, which the scalar path also gives;
// the two rounded routes differ from it and from each other.
TEST(ByteActivations, FloatRouteWhenAskedFor) {
  mx::random::seed(85);
  const int M = 17, N = 30, K = 256;
  Weights h = makeWeights(N, K, 4, 64, mx::float16);
  auto x = randomRows(M, K);
  const KernelPath path = availableKernelPaths().back();
  std::vector<float> scalar(M * N), vector(M * N), words(M * N), bytes(M * N);
  QuantizedProduct p = productOf(h, x.data(), M, words.data());
  const bool rounded = usesByteActivations(p, path);
  runQuantizedProduct(p, path);
  setPromptActivations(PromptActivations::bytes);
  p.out = bytes.data();
  runQuantizedProduct(p, path);
  setPromptActivations(PromptActivations::float32);
  EXPECT_FALSE(usesByteActivations(p, path));
  p.out = vector.data();
  runQuantizedProduct(p, path);
  p.out = scalar.data();
  runQuantizedProduct(p, KernelPath::scalar);
  setPromptActivations(PromptActivations::words);
  if (manyRowsSameOnEveryPath()) {
    EXPECT_EQ(vector, scalar);
  }
  if (rounded) {
    EXPECT_NE(words, vector);
    EXPECT_NE(bytes, words);
  }
  // Decode and speculative rows (at most fewRowsLimit) and longer prompts never take it.
  for (int rows : {1, fewRowsLimit, byteActivationRowsLimit + 1}) {
    p.M = rows;
    EXPECT_FALSE(usesByteActivations(p, path)) << rows;
  }
}

// The int16 route against the float route's product (the tiled one) at a model's shapes, a
// head's among them: every output within 2e-3 of the largest. (Byte codes are not: 4-6e-3 on
// these rows, whose blocks' scales differ as a model's hidden states' do, 5.5e-3 on Gaussian
// rows.)
TEST(ByteActivations, ProductsWithinTwoThousandthsOfTheLargestOutput) {
  mx::random::seed(87);
  const KernelPath path = availableKernelPaths().back();
  struct Shape {
    int M, N, K;
  };
  for (int bits : {4, 8})
    for (Shape s : {Shape{16, 576, 576}, Shape{32, 1536, 576}, Shape{9, 576, 1536},
                    Shape{64, 640, 2048}, Shape{16, 8192, 576}}) {
      Weights h = makeWeights(s.N, s.K, bits, 64, mx::float16);
      auto x = randomRows(s.M, s.K);
      std::vector<float> rounded(static_cast<std::size_t>(s.M) * s.N), floats(rounded.size());
      QuantizedProduct p = productOf(h, x.data(), s.M, rounded.data());
      if (!usesByteActivations(p, path)) GTEST_SKIP() << "no vector path here";
      runQuantizedProduct(p, path);
      setPromptActivations(PromptActivations::float32);
      p.out = floats.data();
      runQuantizedProduct(p, path);
      setPromptActivations(PromptActivations::words);
      float largest = 0.0f, furthest = 0.0f;
      for (std::size_t i = 0; i < floats.size(); ++i) {
        largest = std::max(largest, std::fabs(floats[i]));
        furthest = std::max(furthest, std::fabs(rounded[i] - floats[i]));
      }
      EXPECT_LE(furthest, 2e-3f * largest) << bits << "-bit M" << s.M << " N" << s.N << " K" << s.K
                                           << ": " << furthest << " of " << largest;
    }
}

}  // namespace corlith::byte_activations_test
