/*
 * Answers convention questions by asking the registered resolvers in turn until one gives a value.
 * Both lookups work on a reversed copy of the list taken under the lock, so a registration made
 * meanwhile counts from the next lookup on. The two free functions put a configured value before
 * the registry and a default after it.
 */
#include "runtime/input/chat_conventions_registry.h"

namespace corlith {

ChatConventionsRegistry::ChatConventionsRegistry(
    std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers)
    : resolvers_(std::move(resolvers)) {}

ChatConventionsRegistry& ChatConventionsRegistry::shared() {
  // Never destroyed: lookups may still run while the process exits.
  static ChatConventionsRegistry* registry =
      new ChatConventionsRegistry({std::make_shared<const DeepSeekR1ConventionsResolver>()});
  return *registry;
}

void ChatConventionsRegistry::registerResolver(
    std::shared_ptr<const ChatConventionsResolving> resolver) {
  // Null is dropped here because the lookups call through each pointer unchecked.
  if (!resolver) return;
  std::lock_guard guard(lock_);
  resolvers_.push_back(std::move(resolver));
}

std::vector<std::shared_ptr<const ChatConventionsResolving>> ChatConventionsRegistry::newestFirst()
    const {
  std::lock_guard guard(lock_);
  // Registering A and then B yields {B, A}; the copied shared pointers keep the resolvers alive
  // after the lock is released.
  return {resolvers_.rbegin(), resolvers_.rend()};
}

std::optional<ToolCallFormatName> ChatConventionsRegistry::toolCallFormat(
    const std::string& modelId, const std::string& modelType) const {
  for (const auto& resolver : newestFirst()) {
    // An empty answer means no opinion, so an older resolver may still decide.
    if (auto answer = resolver->toolCallFormat(modelId, modelType)) return answer;
  }
  return std::nullopt;
}

std::optional<ReasoningConfig> ChatConventionsRegistry::reasoningConfig(
    const std::string& modelId, const std::string& modelType) const {
  for (const auto& resolver : newestFirst()) {
    if (auto answer = resolver->reasoningConfig(modelId, modelType)) return answer;
  }
  return std::nullopt;
}

std::optional<ToolCallFormatName> resolveToolCallFormat(
    const std::optional<ToolCallFormatName>& configured, const ChatConventionsRegistry& registry,
    const std::string& modelId, const std::string& modelType,
    const std::optional<ToolCallFormatName>& fallback) {
  // A configured value ends the search before any resolver runs.
  if (configured) return configured;
  if (auto answer = registry.toolCallFormat(modelId, modelType)) return answer;
  return fallback;
}

std::optional<ReasoningConfig> resolveReasoningConfig(
    const std::optional<ReasoningConfig>& configured, const ChatConventionsRegistry& registry,
    const std::string& modelId, const std::string& modelType,
    const std::optional<ReasoningConfig>& modelClassConfig) {
  if (configured) return configured;
  if (auto answer = registry.reasoningConfig(modelId, modelType)) return answer;
  return modelClassConfig;
}

}  // namespace corlith
