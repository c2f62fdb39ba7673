// What a model receives: prompt tokens with an optional mask, and optional processed media.
// Values: the arrays inside are shared, never changed after creation, and may be handed
// between tasks.
#pragma once

#include <mlx/array.h>

#include <functional>
#include <optional>
#include <tuple>
#include <vector>

namespace corlith {

// Time, height and width extent of one media item.
struct THW {
  int t = 0, h = 0, w = 0;
  THW(int t, int h, int w) : t(t), h(h), w(w) {}
  std::tuple<int, int, int> values() const { return {t, h, w}; }
  int product() const { return t * h * w; }
  bool operator==(const THW&) const = default;
};

struct LMInput {
  struct Text {
    // Token ids, [length] or [rows, length].
    mlx::core::array tokens;
    // Same shape as tokens; non-zero where a position holds a real token.
    std::optional<mlx::core::array> mask;

    explicit Text(mlx::core::array tokens, std::optional<mlx::core::array> mask = std::nullopt);

    // Positions along the last axis of tokens; 0 for a 0-dimensional array.
    int cacheSequenceLength() const;
    // Per row: the mask's sum, else the length for [rows, length] tokens, else absent.
    std::optional<std::vector<int>> sequenceLengths() const;

    using Indexer = std::function<mlx::core::array(const mlx::core::array&)>;
    // Applies the same indexing to tokens and (when present) mask.
    Text indexed(const Indexer& index) const;
    // Indexes tokens only; the mask stays as it is.
    Text indexedTokens(const Indexer& index) const;
    // Positions [start, end) of the last axis of tokens and mask (end absent: to the end;
    // negative values count from the end). The common case of the two above.
    Text lastAxisRange(int start, std::optional<int> end = std::nullopt) const;
  };

  struct ProcessedImage {
    mlx::core::array pixels;
    std::optional<mlx::core::array> positionIds;
    std::optional<std::vector<THW>> frames;
    explicit ProcessedImage(mlx::core::array pixels,
                            std::optional<mlx::core::array> positionIds = std::nullopt,
                            std::optional<std::vector<THW>> frames = std::nullopt)
        : pixels(std::move(pixels)),
          positionIds(std::move(positionIds)),
          frames(std::move(frames)) {}
  };
  using ProcessedVideo = ProcessedImage;

  struct ProcessedAudio {
    mlx::core::array features;
    std::optional<mlx::core::array> mask;
    explicit ProcessedAudio(mlx::core::array features,
                            std::optional<mlx::core::array> mask = std::nullopt)
        : features(std::move(features)), mask(std::move(mask)) {}
    // Raw samples become the features; no mask.
    static ProcessedAudio fromSamples(mlx::core::array samples) {
      return ProcessedAudio(std::move(samples));
    }
  };

  Text text;
  std::optional<ProcessedImage> image;
  std::optional<ProcessedVideo> video;
  std::optional<ProcessedAudio> audio;

  explicit LMInput(mlx::core::array tokens, std::optional<mlx::core::array> mask = std::nullopt)
      : text(std::move(tokens), std::move(mask)) {}
  explicit LMInput(Text text, std::optional<ProcessedImage> image = std::nullopt,
                   std::optional<ProcessedVideo> video = std::nullopt,
                   std::optional<ProcessedAudio> audio = std::nullopt)
      : text(std::move(text)),
        image(std::move(image)),
        video(std::move(video)),
        audio(std::move(audio)) {}
};

}  // namespace corlith
