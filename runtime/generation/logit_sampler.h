// Samplers: turn the last position's logits [rows, vocabulary] into one token id per row.
// Everything stays lazy: nothing here reads values back to the host.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace corlith {

// A sequence of random keys; copies of a sampler share one, so they draw one sequence.
class RandomState {
 public:
  // Seeded: a fixed sequence. Unseeded: keys from the array library's global generator.
  explicit RandomState(std::optional<uint64_t> seed);
  mlx::core::array nextKey();

 private:
  std::optional<mlx::core::array> key_;
};

class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  virtual mlx::core::array sample(const mlx::core::array& logits) = 0;
};

class ArgMaxSampler : public LogitSampler {
 public:
  mlx::core::array sample(const mlx::core::array& logits) override;
};

class CategoricalSampler : public LogitSampler {
 public:
  CategoricalSampler(float temperature, std::optional<uint64_t> seed = std::nullopt);
  mlx::core::array sample(const mlx::core::array& logits) override;
  float temperature() const { return temperature_; }

 private:
  float temperature_;
  std::shared_ptr<RandomState> random_;
};

class TopPSampler : public LogitSampler {
 public:
  // Each filter is active only in its range: 0 < topP < 1, topK > 0, minP > 0.
  TopPSampler(float temperature, float topP, int64_t topK, float minP,
              std::optional<uint64_t> seed = std::nullopt);
  mlx::core::array sample(const mlx::core::array& logits) override;

  float temperature() const { return temperature_; }
  std::optional<float> topP() const { return topP_; }
  std::optional<int64_t> topK() const { return topK_; }
  std::optional<float> minP() const { return minP_; }

 private:
  float temperature_;
  std::optional<float> topP_;
  std::optional<int64_t> topK_;
  std::optional<float> minP_;
  std::shared_ptr<RandomState> random_;
};

// The filters on untempered log-probabilities, exposed for tests and other samplers.
mlx::core::array applyTopP(const mlx::core::array& logprobs, float topP);
mlx::core::array applyMinP(const mlx::core::array& logprobs, float minP);
mlx::core::array applyTopK(const mlx::core::array& logprobs, int64_t topK);

}  // namespace corlith
