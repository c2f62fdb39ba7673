// Prints the TurboQuant codec's relative reconstruction error per head size and width and
// fails (exit 1) when one exceeds its bound.
#include <mlx/mlx.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "runtime/cache/turboquant/turbo_quant_kv_cache.h"
#include "runtime/nn/turbo_quant_kernel_ops.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {
// Round-trips 1024 random rows through the codec for each head size and bit width: encode, unpack
// the codes with plain MLX operations, look up centroids, scale by the norms, rotate back and
// compare with the input. The unpacking is written out here, so the test also pins the packed bit
// layout. A failed case clears ok but the loop goes on, so the table is complete before the exit
// status is returned.
constexpr const char* kUsage = R"(usage: turbo_codec_selftest

Prints the TurboQuant codec's relative reconstruction error per head size and width; exit
status 1 when one exceeds its bound.
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "turbo_codec_selftest", kUsage))
    return *status;
  // Keyed by bit width alone, so one bound has to hold for all the head sizes; at() throws if a
  // width is added to the loop without a bound.
  const std::map<int, float> bound{{2, 0.40f}, {3, 0.22f}, {4, 0.12f}};
  bool ok = true;
  std::printf("%5s %5s %10s %8s\n", "dim", "bits", "rel.error", "bound");
  for (int dim : {64, 80, 96, 128, 256})
    for (int bits : {2, 3, 4}) {
      auto codec = TurboQuantKVCache::getOrCreateCodec(dim, bits, 42);
      auto x =
          mx::random::normal({1024, dim}, mx::float32, 0.0f, 1.0f, mx::random::key(dim + bits));
      // The codec chooses the encoder: a fast transform with stored signs, or a product with the
      // full rotation matrix. Both results go through the same decoding below.
      auto [packed, norms] =
          codec->useWHT()
              ? TurboQuantKernelOps::fusedEncodeWHT(x, *codec->whtSigns(), codec->boundaries(),
                                                    codec->codebook(), bits, dim)
              : TurboQuantKernelOps::fusedEncode(x, codec->rotation(), codec->boundaries(),
                                                 codec->codebook(), bits, dim);
      // Decode: centroid per code, times the norm, rotated back.
      std::vector<mx::array> columns;
      for (int d = 0; d < dim; ++d) {
        // Codes lie end to end, lowest bits first, in 32-bit words. With 3 bits, code 10 starts at
        // bit 30: word 0, shift 30.
        int offset = d * bits, w = offset / 32, s = offset % 32;
        auto word = mx::slice(packed, {0, w}, {1024, w + 1});
        auto v = mx::right_shift(word, mx::array(static_cast<uint32_t>(s)));
        // A code can straddle two words. Code 10 at 3 bits has its low two bits in word 0 and its
        // top bit in word 1, moved up by 32 - 30 = 2. A code ending exactly at bit 32 must not
        // enter here: the last one of a row has no next word.
        if (s + bits > 32) {
          auto next = mx::slice(packed, {0, w + 1}, {1024, w + 2});
          v = mx::bitwise_or(v, mx::left_shift(next, mx::array(static_cast<uint32_t>(32 - s))));
        }
        // Clears the bits of the neighbouring codes that the shifts brought along.
        v = mx::bitwise_and(v, mx::array(static_cast<uint32_t>((1u << bits) - 1)));
        columns.push_back(v);
      }
      auto codes = mx::concatenate(columns, 1);
      auto rotated = mx::multiply(mx::take(codec->codebook(), codes), mx::expand_dims(norms, -1));
      // rotation() has to be the inverse of what either encoder applied, the fast transform
      // included, or the error would be large even with good codes.
      auto xhat = mx::matmul(rotated, codec->rotation());
      // One ratio over all rows together, not a mean of per-row errors; item() is what runs the
      // lazy graph.
      float err = std::sqrt(mx::sum(mx::square(mx::subtract(x, xhat))).item<float>() /
                            mx::sum(mx::square(x)).item<float>());
      // A NaN error compares false and so counts as a failure.
      bool pass = err < bound.at(bits);
      ok &= pass;
      std::printf("%5d %5d %10.4f %8.2f%s\n", dim, bits, err, bound.at(bits), pass ? "" : "  FAIL");
    }
  return ok ? 0 : 1;
}
