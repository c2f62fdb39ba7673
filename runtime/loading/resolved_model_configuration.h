// A model configuration whose model and tokenizer folders are local: what the loaders take, and
// what they complete while loading (end-of-sequence ids, stop strings, tool-call format,
// reasoning settings).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "runtime/loading/reasoning_config.h"

namespace corlith {

class MessageGenerator;

// Defined by tool calling and weight loading; declared here so the records stay light. Both are
// plain scoped enums whose first enumerator (value 0) is the default: `WeightFileSelection`'s
// `automatic`.
enum class ToolCallFormat;
enum class WeightFileSelection;
inline constexpr WeightFileSelection kAutomaticWeightFileSelection{};

// The settings a configuration carries for its model, as one argument for the constructors.
struct ModelSettings {
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::optional<std::set<std::string>> stopStrings;
  std::set<int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  std::shared_ptr<const MessageGenerator> messageGenerator;
};

// Generators compare by concrete type only: both absent, or both present and of one type.
bool sameMessageGenerator(const std::shared_ptr<const MessageGenerator>& a,
                          const std::shared_ptr<const MessageGenerator>& b);

// "org/name" for /models/org/name: the folder's parent's last component, "/", the folder's.
std::string directoryModelName(const std::filesystem::path& folder);

struct ResolvedModelConfiguration {
  std::filesystem::path modelDirectory;
  std::filesystem::path tokenizerDirectory;
  std::string name;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::set<std::string> stopStrings;  // never absent here
  std::set<int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  // Absent: the loader uses the model's own generator or the default one.
  std::shared_ptr<const MessageGenerator> messageGenerator;
  WeightFileSelection weightFileSelection = kAutomaticWeightFileSelection;

  // Every field given; absent stop strings store a copy of the extra end-of-sequence tokens.
  ResolvedModelConfiguration(
      std::filesystem::path modelDirectory, std::filesystem::path tokenizerDirectory,
      std::string name, ModelSettings settings,
      WeightFileSelection weightFileSelection = kAutomaticWeightFileSelection);
  // A bare local folder (the bridge's way in): both folders are `directory`, the name is
  // "parent/folder", everything else empty or absent.
  explicit ResolvedModelConfiguration(const std::filesystem::path& directory);

  // Message generators by `sameMessageGenerator`, everything else by value.
  bool operator==(const ResolvedModelConfiguration& other) const;
};

}  // namespace corlith
