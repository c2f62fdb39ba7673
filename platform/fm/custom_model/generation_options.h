// The options of one generation request to a custom model: sampling, temperature, the response
// token limit and the tool-calling mode; and the context options (how hard to reason).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corlith::fm::custom {

struct GenerationOptions {
  struct SamplingMode {
    // `other` stands for a kind that a newer framework may add.
    enum class Kind { greedy, randomTopK, randomProbabilityThreshold, other };
    Kind kind = Kind::greedy;
    int64_t topK = 0;                   // randomTopK
    double probabilityThreshold = 0.0;  // randomProbabilityThreshold
    std::optional<uint64_t> seed;       // the random kinds

    static SamplingMode greedy() { return {Kind::greedy, 0, 0.0, std::nullopt}; }
    static SamplingMode random(int64_t top, std::optional<uint64_t> seed = std::nullopt) {
      return {Kind::randomTopK, top, 0.0, seed};
    }
    static SamplingMode random(double probabilityThreshold,
                               std::optional<uint64_t> seed = std::nullopt) {
      return {Kind::randomProbabilityThreshold, 0, probabilityThreshold, seed};
    }
    static SamplingMode other() { return {Kind::other, 0, 0.0, std::nullopt}; }
    bool operator==(const SamplingMode&) const = default;
  };

  struct ToolCallingMode {
    enum class Kind { allowed, required, disallowed, other };
    Kind kind = Kind::allowed;
    static ToolCallingMode allowed() { return {Kind::allowed}; }
    static ToolCallingMode required() { return {Kind::required}; }
    static ToolCallingMode disallowed() { return {Kind::disallowed}; }
    static ToolCallingMode other() { return {Kind::other}; }
    bool operator==(const ToolCallingMode&) const = default;
  };

  std::optional<SamplingMode> samplingMode;
  std::optional<double> temperature;
  std::optional<int64_t> maximumResponseTokens;
  std::optional<ToolCallingMode> toolCallingMode;
};

struct ContextOptions {
  struct ReasoningLevel {
    enum class Kind { light, moderate, deep, custom, other };
    Kind kind = Kind::moderate;
    std::string customText;  // custom

    static ReasoningLevel light() { return {Kind::light, {}}; }
    static ReasoningLevel moderate() { return {Kind::moderate, {}}; }
    static ReasoningLevel deep() { return {Kind::deep, {}}; }
    static ReasoningLevel custom(std::string text) { return {Kind::custom, std::move(text)}; }
    static ReasoningLevel other() { return {Kind::other, {}}; }
    bool operator==(const ReasoningLevel&) const = default;
  };

  std::optional<ReasoningLevel> reasoningLevel;
};

}  // namespace corlith::fm::custom
