// Which "model_type" values load, and how: a table from model type to an ordered list of
// creator entries, each a test on the config.json bytes and a creator. Operations run one at
// a time (a lock held for the whole call, creation included), so the registry may be used
// from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/language_model.h"

namespace corlith {

struct LoRAModelMetadata;  // runtime/adapters/lora_model.h

class ModelTypeRegistry {
 public:
  // config.json bytes to a new model; may throw (decoding, validation).
  using Creator = std::function<std::shared_ptr<LanguageModel>(const std::string& configuration)>;
  using Matcher = std::function<bool(const std::string& configuration)>;
  struct CreatorEntry {
    Matcher matches;
    Creator create;
  };

  ModelTypeRegistry() = default;
  // Each key gets one entry whose test always passes.
  explicit ModelTypeRegistry(const std::map<std::string, Creator>& creators);

  // Replaces the key's entries by one that always applies.
  void registerModelType(const std::string& modelType, Creator creator);
  // Appends an entry behind the key's existing ones.
  void registerModelType(const std::string& modelType, Matcher matches, Creator creator);

  // Exact, case-sensitive lookup; the first entry whose test passes builds the model. Throws
  // ModelFactoryError::unsupportedModelType when the key has no entry that applies; a
  // creator's error passes through unchanged.
  std::shared_ptr<LanguageModel> createModel(const std::string& configuration,
                                             const std::string& modelType) const;
  // The adapter metadata of the model the config.json bytes describe: a temporary model is
  // built (no weights read) under a fixed random seed, leaving the caller's random stream
  // where it was. Absent when that model takes no adapters. Decoding and creation errors pass
  // through.
  std::optional<LoRAModelMetadata> loraMetadata(const std::string& configurationData) const;
  bool contains(const std::string& modelType) const;
  std::vector<std::string> modelTypes() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::vector<CreatorEntry>> creators_;
};

}  // namespace corlith
