// The text models known by hub identifier, each with the settings that suit it: a sample
// prompt, an extra end-of-sequence token, and where needed a tool-call format or a message
// generator. Data only, built once per process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/model_configuration.h"
#include "runtime/loading/registries/abstract_model_registry.h"

namespace corlith {

struct KnownModel {
  std::string constantName;  // "qwen3_4b_4bit"
  // The translation Gemma models carry TranslateGemma3MessageGenerator as their generator.
  ModelConfiguration configuration;
};

class LLMRegistry : public AbstractModelRegistry {
 public:
  using AbstractModelRegistry::AbstractModelRegistry;

  // The process-wide registry of every entry (built on first use, thread-safe).
  static std::shared_ptr<LLMRegistry> shared();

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
