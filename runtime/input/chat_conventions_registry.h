// Resolvers of chat conventions by model id, asked newest first. Safe from any thread: the
// lock guards only appending and copying the list, so resolvers run outside it (and may use
// the registry themselves).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/input/chat_conventions.h"

namespace corlith {

class ChatConventionsRegistry final {
 public:
  explicit ChatConventionsRegistry(
      std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers = {});

  // The process-wide registry, made on first use with the DeepSeek-R1 resolver.
  static ChatConventionsRegistry& shared();

  // Appends; the new resolver is asked first from now on.
  void registerResolver(std::shared_ptr<const ChatConventionsResolving> resolver);

  // The first present answer, newest resolver first; each lookup on its own.
  std::optional<ToolCallFormatName> toolCallFormat(const std::string& modelId,
                                                   const std::string& modelType) const;
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                 const std::string& modelType) const;

 private:
  std::vector<std::shared_ptr<const ChatConventionsResolving>> newestFirst() const;

  mutable std::mutex lock_;
  std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers_;
};

// A load's conventions: the configuration's own value, else the registry's answer, else the
// fallback (for the tool-call format, what the tool-call format resolution derives from the
// tokenizer files and the model class; for reasoning, the model class's own settings).
std::optional<ToolCallFormatName> resolveToolCallFormat(
    const std::optional<ToolCallFormatName>& configured, const ChatConventionsRegistry& registry,
    const std::string& modelId, const std::string& modelType,
    const std::optional<ToolCallFormatName>& fallback);
std::optional<ReasoningConfig> resolveReasoningConfig(
    const std::optional<ReasoningConfig>& configured, const ChatConventionsRegistry& registry,
    const std::string& modelId, const std::string& modelType,
    const std::optional<ReasoningConfig>& modelClassConfig);

}  // namespace corlith
