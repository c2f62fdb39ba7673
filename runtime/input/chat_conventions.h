// A model's chat conventions: how it marks tool calls and reasoning in its text. A model
// class states its own; resolvers (chat_conventions_registry.h) assign them by model id.
#pragma once

#include <optional>
#include <string>

#include "runtime/loading/reasoning_config.h"

namespace corlith {

// The wire name of a tool-call dialect ("json", "xml_function", ...). Held as text here until
// the tool-calling layer's format type is wired in.
using ToolCallFormatName = std::string;

// Adopted by every model class; the defaults state no conventions.
class ChatConventionsProviding {
 public:
  virtual ~ChatConventionsProviding() = default;
  virtual std::optional<ToolCallFormatName> toolCallFormat() const { return std::nullopt; }
  virtual std::optional<ReasoningConfig> reasoningConfig() const { return std::nullopt; }
};

// A resolver answers from its two arguments alone: same arguments, same answer, no effects.
// Must be safe to call from any thread.
class ChatConventionsResolving {
 public:
  virtual ~ChatConventionsResolving() = default;
  virtual std::optional<ToolCallFormatName> toolCallFormat(const std::string& modelId,
                                                           const std::string& modelType) const {
    (void)modelId, (void)modelType;
    return std::nullopt;
  }
  virtual std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                         const std::string& modelType) const {
    (void)modelId, (void)modelType;
    return std::nullopt;
  }
};

// DeepSeek-R1 and its distilled models always reason between <think> tags; recognised by id
// ("deepseek-r1" or "r1-distill", any case), whatever the model type.
class DeepSeekR1ConventionsResolver : public ChatConventionsResolving {
 public:
  DeepSeekR1ConventionsResolver() = default;
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                 const std::string& modelType) const override;
};

}  // namespace corlith
