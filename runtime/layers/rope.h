// Rotary position embeddings: the plain rotary layer and its scaling variants, the factory that
// picks one from a family's rope-scaling settings, and the entry that applies a layer at the
// position a layer's cache reports.
//
// Every variant precomputes its per-pair period array once, at construction; a call is at most
// one multiply on a slice plus one fused rotary kernel given that array (never a base), so the
// angles are never recomputed per call. Layers hold no weights.
//
// x has the head dimension last and positions on the second-to-last axis ([B, H, L, D]); only
// the first `dims` features are rotated, the rest pass through.
#pragma once

#include <mlx/array.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/cache/rope_offset.h"
#include "runtime/loading/string_or_number.h"
#include "runtime/nn/module.h"

namespace corlith {

class KVCache;

// A family's "rope_scaling" object.
using RoPEScalingConfig = std::map<std::string, StringOrNumber>;

class RoPELayer : public nn::Module {
 public:
  // Every position of x starts at `offset`.
  virtual mlx::core::array operator()(const mlx::core::array& x, int offset) const = 0;
  // One start per batch row: offsets [B].
  virtual mlx::core::array operator()(const mlx::core::array& x,
                                      const mlx::core::array& offsets) const = 0;
  // The period array handed to the fused kernel; absent for the plain layer (which passes a
  // base) and for a proportional layer that rotates nothing.
  virtual std::optional<mlx::core::array> periods() const { return std::nullopt; }
};

// The framework's plain rotary layer: angle p · scale / base^(2i/dims).
class RoPE : public RoPELayer {
 public:
  RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  std::string typeName() const override { return "RoPE"; }

  int dims;
  bool traditional;
  float base;
  float scale;
};

// Base periods for rotated width d: base^(2i/d), i < d/2, float32.
mlx::core::array ropeBasePeriods(int dims, float base);

class Llama3RoPE : public RoPELayer {
 public:
  // Throws invalidConfiguration ("Llama3RoPE requires scaling_config") without settings.
  Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
             const std::optional<RoPEScalingConfig>& scalingConfig);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  std::optional<mlx::core::array> periods() const override { return periods_; }
  std::string typeName() const override { return "Llama3RoPE"; }

  int dims;
  int maxPositionEmbeddings;
  bool traditional;

 private:
  mlx::core::array periods_;
};

// Rotates only the first rotatedDims/2 features of each half of the head, pairing feature j of
// the left half with feature j of the right half.
class ProportionalRoPE : public RoPELayer {
 public:
  ProportionalRoPE(int dims, bool traditional, float base,
                   const std::optional<RoPEScalingConfig>& scalingConfig);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  std::optional<mlx::core::array> periods() const override { return periods_; }
  std::string typeName() const override { return "ProportionalRoPE"; }

  int dims;
  bool traditional;
  int rotatedDims;

 private:
  template <class Offset>
  mlx::core::array apply(const mlx::core::array& x, const Offset& offset) const;
  std::optional<mlx::core::array> periods_;
};

class YarnRoPE : public RoPELayer {
 public:
  // Throws invalidConfiguration for odd dimensions or a correction range that is not finite
  // (settings that come from config.json). `truncate` false keeps the correction range's
  // fractional bounds (gpt-oss folders say so with "truncate": false).
  YarnRoPE(int dimensions, bool traditional = false, int maxPositionEmbeddings = 2048,
           float base = 10000.0f, float scalingFactor = 1.0f,
           int originalMaxPositionEmbeddings = 4096, float betaFast = 32.0f, float betaSlow = 1.0f,
           float mscale = 1.0f, float mscaleAllDim = 0.0f, bool truncate = true);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  std::optional<mlx::core::array> periods() const override { return periods_; }
  std::string typeName() const override { return "YarnRoPE"; }

  int dimensions;
  bool traditional;
  float mscale;

 private:
  mlx::core::array periods_;
};

// "dynamic": the plain rotation while a call's last position lies within the context length;
// a call covering n > maxPositionEmbeddings positions turns with the grown base
// base · (factor · n / maxPositionEmbeddings − (factor − 1))^(d / (d − 2)), recomputed per call
// as the reference does (a batch call: its furthest row decides).
class DynamicNTKRoPE : public RoPELayer {
 public:
  DynamicNTKRoPE(int dimensions, bool traditional, float base, float factor,
                 int maxPositionEmbeddings);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  // The periods within the context length.
  std::optional<mlx::core::array> periods() const override { return periods_; }
  std::string typeName() const override { return "DynamicNTKRoPE"; }
  // The periods of a call covering `positions` positions.
  mlx::core::array periodsFor(int positions) const;

  int dimensions;
  bool traditional;
  float base;
  float factor;
  int maxPositionEmbeddings;

 private:
  mlx::core::array periods_;
};

class DynamicNTKAlphaRoPE : public RoPELayer {
 public:
  DynamicNTKAlphaRoPE(int dimensions, float base, float scalingAlpha, bool traditional = false);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  std::optional<mlx::core::array> periods() const override { return periods_; }
  std::string typeName() const override { return "DynamicNTKAlphaRoPE"; }

  int dimensions;
  bool traditional;

 private:
  mlx::core::array periods_;
};

// The attention factor of "longrope" rotation for a context `factor` times the pretraining
// length: 1 up to it, else sqrt(1 + ln factor / ln originalMaxPositionEmbeddings).
float longRopeAttentionFactor(float factor, int originalMaxPositionEmbeddings);
// The one a folder states: its "attention_factor", else the one of its "factor"; none when it
// gives neither (the ratio of the context lengths decides then).
std::optional<float> statedLongRopeAttentionFactor(std::optional<float> attentionFactor,
                                                   std::optional<float> factor,
                                                   int originalMaxPositionEmbeddings);

// "longrope": a call whose last position lies within the pretraining length rotates with the
// short-factor periods, a longer one with the long-factor periods (each call picks for all its
// positions, as the reference does); both scale the rotated features by the attention factor
// of maxPositionEmbeddings / originalMaxPositionEmbeddings, or by the short or long mscale when
// given. Adjacent pairs rotate when `traditional` (Cohere's layout). A factor list holds one
// entry for every pair or a single entry for all of them.
class SuScaledRoPE : public RoPELayer {
 public:
  SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings,
               int originalMaxPositionEmbeddings, const std::vector<float>& shortFactor,
               const std::vector<float>& longFactor,
               std::optional<float> shortMScale = std::nullopt,
               std::optional<float> longMScale = std::nullopt, bool traditional = false);
  mlx::core::array operator()(const mlx::core::array& x, int offset) const override;
  mlx::core::array operator()(const mlx::core::array& x,
                              const mlx::core::array& offsets) const override;
  // The long-factor periods.
  std::optional<mlx::core::array> periods() const override { return periods_; }
  const mlx::core::array& shortPeriods() const { return shortPeriods_; }
  std::string typeName() const override { return "SuScaledRoPE"; }

  int dimensions;
  int originalMaxPositionEmbeddings;
  bool traditional;
  float scale;       // beyond the pretraining length
  float shortScale;  // within it

 private:
  mlx::core::array rotateAt(const mlx::core::array& x, int lastPosition, const auto& offset) const;
  mlx::core::array periods_;
  mlx::core::array shortPeriods_;
};

// The rope type of a settings object: "type" when present, else "rope_type"; absent when
// neither is present or the value is not a string.
std::optional<std::string> ropeType(const RoPEScalingConfig& config);

// The layer for a family's rope settings ("default", "linear", "dynamic", "proportional",
// "llama3", the yarn types, "longrope", "mrope"). For "yarn" the settings mean what the
// reference reads from them: a missing "factor" is the context ratio, "attention_factor" sets
// the scale, which is otherwise 0.1 ln(factor) + 1 unless both "mscale" and "mscale_all_dim"
// are given, and "truncate": false keeps the fractional correction range. For "longrope" an
// "attention_factor", else a "factor", sets the scale of both factor sets (else the ratio of
// the context lengths does). Settings the layers cannot be built from (another type, a
// "longrope" without its three entries, an "mrope_section" of the wrong length) come from
// config.json and are refused with ModelFactoryError::invalidConfiguration.
std::shared_ptr<RoPELayer> initializeRope(int dims, float base, bool traditional,
                                          const std::optional<RoPEScalingConfig>& scalingConfig,
                                          std::optional<int> maxPositionEmbeddings);

// Refuses a scaling factor that positions or frequencies would be divided by when it is zero,
// negative or not finite: ModelFactoryError::invalidConfiguration naming the value and `type`.
void requirePositiveRoPEFactor(const std::string& type, float factor);

// Rotates x at the cache's rope offset, or from position 0 without a cache.
mlx::core::array applyRotaryPosition(const RoPELayer& rope, const mlx::core::array& x,
                                     const KVCache* cache);
mlx::core::array applyRotaryPosition(const RoPELayer& rope, const mlx::core::array& x,
                                     const std::optional<RoPEOffset>& offset);

}  // namespace corlith
