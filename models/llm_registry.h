// The text models known by hub identifier, each with the settings that suit it: a sample
// prompt, an extra end-of-sequence token, and where needed a tool-call format or a message
// generator. Data only, built once per process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/model_configuration.h"

namespace corlith {

struct KnownModel {
  std::string constantName;  // "qwen3_4b_4bit"
  ModelConfiguration configuration;
  // The translation Gemma models render their messages with TranslateGemma3MessageGenerator.
  bool usesTranslateGemma3MessageGenerator = false;
};

struct LLMRegistry {
  // The owner part of the nanochat identifier ("<owner>/nanochat-d20-mlx").
  static constexpr const char* nanochatOwner = "mlx-community";

  // Every entry in list order (built once, thread-safe).
  static const std::vector<KnownModel>& entries();
  // Their configurations, in the same order.
  static std::vector<ModelConfiguration> all();
  // The entry of a constant name, or absent.
  static std::optional<KnownModel> named(const std::string& constantName);
};

}  // namespace corlith
