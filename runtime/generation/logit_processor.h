// Logit processors: adjust the last position's logits before sampling. `prompt` sees the
// prompt once, `process` adjusts [rows, vocabulary] logits, `didSample` is told the chosen
// token, `copy` gives an independent processor with the same state (speculative decoding
// scopes state per pass). All work stays lazy.
#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <vector>

namespace corlith {

class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;
  virtual void prompt(const mlx::core::array& prompt) = 0;
  virtual mlx::core::array process(const mlx::core::array& logits) = 0;
  virtual void didSample(const mlx::core::array& token) = 0;
  virtual std::unique_ptr<LogitProcessor> copy() const = 0;
};

// The last `capacity` tokens seen, updated by select against a positions array so nothing
// reads the buffer back to the host.
class TokenRing {
 public:
  explicit TokenRing(int capacity);  // capacity > 0, else a programming error
  void loadPrompt(const mlx::core::array& tokens);
  void append(const mlx::core::array& token);
  // The valid slots (order does not matter to any penalty).
  mlx::core::array window() const;
  int count() const { return count_; }
  int writeIndex() const { return writeIndex_; }
  int capacity() const { return capacity_; }
  const mlx::core::array& buffer() const { return buffer_; }

 private:
  mlx::core::array buffer_;
  int count_ = 0;
  int writeIndex_ = 0;
  int capacity_;
  mlx::core::array positions_;
};

// A penalty over the ring of recent tokens: the prompt fills the ring, every sampled token
// joins it before the next step.
class RingPenaltyContext : public LogitProcessor {
 public:
  RingPenaltyContext(float penalty, int contextSize) : ring_(contextSize), penalty_(penalty) {}
  void prompt(const mlx::core::array& prompt) override { ring_.loadPrompt(prompt); }
  void didSample(const mlx::core::array& token) override { ring_.append(token); }
  const TokenRing& ring() const { return ring_; }
  float penalty() const { return penalty_; }

 protected:
  TokenRing ring_;
  float penalty_;
};

// Scales a recent token's logit away from zero once, however often it occurs.
class RepetitionContext : public RingPenaltyContext {
 public:
  RepetitionContext(float repetitionPenalty, int repetitionContextSize)
      : RingPenaltyContext(repetitionPenalty, repetitionContextSize) {}
  mlx::core::array process(const mlx::core::array& logits) override;
  std::unique_ptr<LogitProcessor> copy() const override;
};

// Subtracts the penalty once per distinct recent token.
class PresencePenaltyContext : public RingPenaltyContext {
 public:
  PresencePenaltyContext(float presencePenalty, int presenceContextSize)
      : RingPenaltyContext(presencePenalty, presenceContextSize) {}
  mlx::core::array process(const mlx::core::array& logits) override;
  std::unique_ptr<LogitProcessor> copy() const override;
};

// Subtracts the penalty once per occurrence of a recent token.
class FrequencyPenaltyContext : public RingPenaltyContext {
 public:
  FrequencyPenaltyContext(float frequencyPenalty, int frequencyContextSize)
      : RingPenaltyContext(frequencyPenalty, frequencyContextSize) {}
  mlx::core::array process(const mlx::core::array& logits) override;
  std::unique_ptr<LogitProcessor> copy() const override;
};

// Repetition, then presence, then frequency; absent contexts are skipped.
class PenaltyProcessor : public LogitProcessor {
 public:
  PenaltyProcessor(std::optional<RepetitionContext> repetition,
                   std::optional<PresencePenaltyContext> presence,
                   std::optional<FrequencyPenaltyContext> frequency);
  void prompt(const mlx::core::array& prompt) override;
  mlx::core::array process(const mlx::core::array& logits) override;
  void didSample(const mlx::core::array& token) override;
  std::unique_ptr<LogitProcessor> copy() const override;

  const std::optional<RepetitionContext>& repetitionContext() const { return repetition_; }
  const std::optional<PresencePenaltyContext>& presenceContext() const { return presence_; }
  const std::optional<FrequencyPenaltyContext>& frequencyContext() const { return frequency_; }

 private:
  std::optional<RepetitionContext> repetition_;
  std::optional<PresencePenaltyContext> presence_;
  std::optional<FrequencyPenaltyContext> frequency_;
};

// Several processors as one, in list order.
class ChainedLogitProcessor : public LogitProcessor {
 public:
  explicit ChainedLogitProcessor(std::vector<std::unique_ptr<LogitProcessor>> processors);
  void prompt(const mlx::core::array& prompt) override;
  mlx::core::array process(const mlx::core::array& logits) override;
  void didSample(const mlx::core::array& token) override;
  std::unique_ptr<LogitProcessor> copy() const override;
  const std::vector<std::unique_ptr<LogitProcessor>>& processors() const { return processors_; }

 private:
  std::vector<std::unique_ptr<LogitProcessor>> processors_;
};

}  // namespace corlith
