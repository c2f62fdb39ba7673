/*
 * Resamples image planes on the CPU through a custom MLX primitive. The entry points resolve the
 * output size, then run flattens the input to contiguous float32 and queues one lazy node. When
 * that node is evaluated, it walks the B·C planes independently and computes each output pixel
 * from its source plane. Whether bicubic parameters are present selects the filter, and the result
 * is reshaped to four axes before the final cast.
 */
#include "runtime/layers/interpolation.h"

#include <mlx/ops.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/error/error.h"
#include "runtime/nn/custom_kernel.h"

namespace corlith::layers {

namespace mx = mlx::core;

namespace {

struct Geometry {
  int B, C, H, W, outH, outW;
};

struct BicubicParams {
  float scaleH, scaleW;
  bool alignCorners, antialias;
  float filterScaleH, filterScaleW, support;
};

// Piecewise cubic convolution kernel, zero from |t| = 2 outwards. It gives 1 at 0, 0.5625 at 0.5,
// 0 at 1 and -0.0625 at 1.5, so unscaled sampling exactly on a pixel returns that pixel.
float cubic(float t) {
  constexpr float a = -0.5f;
  t = std::fabs(t);
  if (t <= 1.0f) return ((a + 2.0f) * t - (a + 3.0f)) * t * t + 1.0f;
  if (t < 2.0f) return ((a * t - 5.0f * a) * t + 8.0f * a) * t - 4.0f * a;
  return 0.0f;
}

class Interpolate : public mx::UnaryPrimitive {
 public:
  Interpolate(mx::Stream s, Geometry g, std::optional<BicubicParams> p)
      : mx::UnaryPrimitive(s), g_(g), p_(p) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // The closure holds its own array handles, which keep both buffers referenced while it exists;
    // it is mutable because out.data must yield a writable pointer.
    nn::runOnCpuStream(stream(), inputs, out, [in = inputs[0], out, g = g_, p = p_]() mutable {
      const float* src = in.data<float>();
      float* dst = out.data<float>();
      for (int bc = 0; bc < g.B * g.C; ++bc) {
        const float* plane = src + static_cast<size_t>(bc) * g.H * g.W;
        float* o = dst + static_cast<size_t>(bc) * g.outH * g.outW;
        for (int yo = 0; yo < g.outH; ++yo)
          for (int xo = 0; xo < g.outW; ++xo)
            o[yo * g.outW + xo] = p ? bicubic(plane, g, *p, xo, yo) : nearest(plane, g, xo, yo);
      }
    });
  }
  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("[interpolate] no GPU in this build");
  }
  const char* name() const override {
    return p_ ? "bicubic_interpolation_antialias" : "nearest_interpolation";
  }
  // Parameters are not compared, so MLX must not merge two of these nodes as duplicates.
  bool is_equivalent(const mx::Primitive&) const override { return false; }

 private:
  static float nearest(const float* plane, const Geometry& g, int xo, int yo) {
    // Going from 4 rows to 8, yo = 5 maps to 2.5 and takes row 2. The clamp below covers float
    // rounding that would reach H.
    int yi =
        static_cast<int>(std::floor(static_cast<float>(yo) * (static_cast<float>(g.H) / g.outH)));
    int xi =
        static_cast<int>(std::floor(static_cast<float>(xo) * (static_cast<float>(g.W) / g.outW)));
    yi = std::clamp(yi, 0, g.H - 1);
    xi = std::clamp(xi, 0, g.W - 1);
    return plane[yi * g.W + xi];
  }

  static float bicubic(const float* plane, const Geometry& g, const BicubicParams& p, int xo,
                       int yo) {
    float xin, yin;
    // Aligned corners divide by the output size minus one, so both axes need more than one pixel;
    // otherwise both use pixel centres. Aligned, 4 to 7 columns sends xo = 6 to 3; with centres, 4
    // to 2 columns sends xo = 0 to 0.5.
    if (p.alignCorners && g.outH > 1 && g.outW > 1) {
      xin = static_cast<float>(xo) * (g.W - 1) / static_cast<float>(g.outW - 1);
      yin = static_cast<float>(yo) * (g.H - 1) / static_cast<float>(g.outH - 1);
    } else {
      xin = (static_cast<float>(xo) + 0.5f) / g.outW * g.W - 0.5f;
      yin = (static_cast<float>(yo) + 0.5f) / g.outH * g.H - 0.5f;
    }
    const float fsH = p.antialias ? p.filterScaleH : 1.0f;
    const float fsW = p.antialias ? p.filterScaleW : 1.0f;
    const float rH = p.support * fsH, rW = p.support * fsW;
    // The ranges are half open and start at the first integer above yin - rH. With yin = 0.5 and
    // radius 2, rows -1 to 2 qualify and the image edge trims them to 0 to 2.
    int y0 = std::max(0, static_cast<int>(std::floor(yin - rH)) + 1);
    int y1 = std::min(g.H, static_cast<int>(std::floor(yin + rH)) + 1);
    int x0 = std::max(0, static_cast<int>(std::floor(xin - rW)) + 1);
    int x1 = std::min(g.W, static_cast<int>(std::floor(xin + rW)) + 1);
    float sum = 0.0f, weights = 0.0f;
    for (int y = y0; y < y1; ++y) {
      float wy = cubic((static_cast<float>(y) - yin) / fsH);
      for (int x = x0; x < x1; ++x) {
        float w = wy * cubic((static_cast<float>(x) - xin) / fsW);
        sum += w * plane[y * g.W + x];
        weights += w;
      }
    }
    // Dividing by the total weight keeps a constant image constant where the edge cuts the window
    // or the kernel is widened. A total near zero or below skips the division.
    return weights > 1e-8f ? sum / weights : sum;
  }

  Geometry g_;
  std::optional<BicubicParams> p_;
};

int checkedSize(double v) {
  // The negated comparison also catches NaN, and the check precedes the cast because converting an
  // out-of-range double to int is undefined.
  if (!(v >= 0.0) || v > static_cast<double>(std::numeric_limits<int>::max()))
    fatalError("interpolate: output size does not fit an integer");
  return static_cast<int>(v);
}

Geometry geometry(const mx::array& x, const std::optional<SizePair>& size,
                  const std::optional<ScalePair>& scale) {
  if (x.ndim() != 4) fatalError("interpolate: input must be [B, C, H, W]");
  Geometry g{x.shape(0), x.shape(1), x.shape(2), x.shape(3), 0, 0};
  // An explicit size wins over a scale. By scale, 5 rows at 1.5 give trunc(7.5) = 7.
  if (size) {
    g.outH = size->first;
    g.outW = size->second;
  } else if (scale) {
    g.outH = checkedSize(std::trunc(scale->first * static_cast<float>(g.H)));
    g.outW = checkedSize(std::trunc(scale->second * static_cast<float>(g.W)));
  } else {
    fatalError("Either size or scaleFactor must be specified");
  }
  if (g.outH < 0 || g.outW < 0) fatalError("interpolate: negative output size");
  return g;
}

mx::array run(const mx::array& x, const Geometry& g, std::optional<BicubicParams> p) {
  // Evaluation follows the default device, and only a CPU stream has an implementation.
  auto stream = mx::default_stream(mx::default_device());
  // The primitive indexes a raw row-major pointer, so a transposed or strided view must be
  // compacted first.
  auto input = mx::contiguous(mx::astype(mx::flatten(x), mx::float32));
  auto out = mx::array({g.B * g.C * g.outH * g.outW}, mx::float32,
                       std::make_shared<Interpolate>(stream, g, p), {input});
  out = mx::reshape(out, {g.B, g.C, g.outH, g.outW});
  return x.dtype() == mx::float32 ? out : mx::astype(out, x.dtype());
}

}  // namespace

mx::array bicubicInterpolate(const mx::array& x, std::optional<SizePair> size,
                             std::optional<ScalePair> scaleFactor, bool alignCorners,
                             bool antialias) {
  auto g = geometry(x, size, scaleFactor);
  BicubicParams p{};
  // These scales only set the filter width; sampling positions come from the integer sizes in g.
  if (size) {
    p.scaleH = static_cast<float>(g.outH) / g.H;
    p.scaleW = static_cast<float>(g.outW) / g.W;
  } else {
    p.scaleH = scaleFactor->first;
    p.scaleW = scaleFactor->second;
  }
  p.alignCorners = alignCorners;
  p.antialias = antialias && std::min(p.scaleH, p.scaleW) < 1.0f;
  // Only a shrinking axis widens its kernel: scale 0.25 gives 4, so the radius grows from 2 to 8
  // source pixels.
  p.filterScaleH = antialias && p.scaleH < 1.0f ? 1.0f / p.scaleH : 1.0f;
  p.filterScaleW = antialias && p.scaleW < 1.0f ? 1.0f / p.scaleW : 1.0f;
  p.support = 2.0f;
  return run(x, g, p);
}

mx::array bicubicInterpolate(const mx::array& x, float scaleFactor, bool alignCorners,
                             bool antialias) {
  return bicubicInterpolate(x, std::nullopt, ScalePair{scaleFactor, scaleFactor}, alignCorners,
                            antialias);
}

mx::array nearestInterpolate(const mx::array& x, std::optional<SizePair> size,
                             std::optional<ScalePair> scaleFactor) {
  return run(x, geometry(x, size, scaleFactor), std::nullopt);
}

mx::array nearestInterpolate(const mx::array& x, float scaleFactor) {
  return nearestInterpolate(x, std::nullopt, ScalePair{scaleFactor, scaleFactor});
}

std::array<int, 3> getOptimalThreadgroup(int outW, int outH) {
  if (outW <= 0 || outH <= 0) return {32, 32, 1};
  auto floorPow2 = [](int v) {
    int p = 1;
    while (p * 2 <= v) p *= 2;
    return p;
  };
  int tx = floorPow2(std::min(outW, 1024));
  int ty = floorPow2(std::min(outH, 1024));
  // The larger side is halved first, width on a tie: 1920 by 1080 starts as 1024 by 1024 and ends
  // as 32 by 32.
  while (tx * ty > 1024) {
    if (tx >= ty)
      tx /= 2;
    else
      ty /= 2;
  }
  return {std::max(tx, 8), std::max(ty, 8), 1};
}

}  // namespace corlith::layers
