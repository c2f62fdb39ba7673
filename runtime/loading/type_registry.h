// A table from "model_type" to an ordered list of creator entries, each a test on the
// config.json bytes and a creator of `Model`. Operations run one at a time (a lock held for the
// whole call, creation included), so a registry may be used from any thread. Text models and
// MTP drafters each have one (ModelTypeRegistry, MTPDrafterTypeRegistry).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corlith {

// Throws ModelFactoryError::unsupportedModelType (kept out of line, so this header stays light).
[[noreturn]] void throwUnsupportedModelType(const std::string& modelType);

// Evaluates the calling thread's MLX random key. A new model's random initialisers split that
// key lazily, one split per layer, and loading replaces the weights that would have evaluated
// them, so the key held the chain for good: 0.45 MB per SmolLM2 load on the executor thread.
void settleRandomKey() noexcept;

template <class Model>
class TypeRegistry {
 public:
  // config.json bytes to a new model; may throw (decoding, validation).
  using Creator = std::function<std::shared_ptr<Model>(const std::string& configuration)>;
  using Matcher = std::function<bool(const std::string& configuration)>;
  struct CreatorEntry {
    Matcher matches;
    Creator create;
  };

  TypeRegistry() = default;
  // Each key gets one entry whose test always passes.
  explicit TypeRegistry(const std::map<std::string, Creator>& creators) {
    for (const auto& [type, creator] : creators) creators_[type] = {CreatorEntry{always, creator}};
  }
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // Replaces the key's entries by one that always applies.
  void registerModelType(const std::string& modelType, Creator creator) {
    std::lock_guard lock(mutex_);
    creators_[modelType] = {CreatorEntry{always, std::move(creator)}};
  }
  // Appends an entry behind the key's existing ones.
  void registerModelType(const std::string& modelType, Matcher matches, Creator creator) {
    std::lock_guard lock(mutex_);
    creators_[modelType].push_back(CreatorEntry{std::move(matches), std::move(creator)});
  }

  // Exact, case-sensitive lookup; the first entry whose test passes builds the model. Throws
  // ModelFactoryError::unsupportedModelType when the key has no entry that applies; a
  // creator's error passes through unchanged.
  std::shared_ptr<Model> createModel(const std::string& configuration,
                                     const std::string& modelType) const {
    std::lock_guard lock(mutex_);
    auto it = creators_.find(modelType);
    if (it != creators_.end())
      for (const auto& entry : it->second)
        if (entry.matches(configuration)) {
          struct Settle {
            ~Settle() { settleRandomKey(); }
          } settle;  // also after a creator that throws half-way
          return entry.create(configuration);
        }
    throwUnsupportedModelType(modelType);
  }
  bool contains(const std::string& modelType) const {
    std::lock_guard lock(mutex_);
    return creators_.count(modelType) != 0;
  }
  std::vector<std::string> modelTypes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [type, entries] : creators_) out.push_back(type);
    return out;
  }

 private:
  static bool always(const std::string&) { return true; }
  // Recursive: a creator may ask the registry (a family that builds a sub-model by type).
  mutable std::recursive_mutex mutex_;
  std::map<std::string, std::vector<CreatorEntry>> creators_;
};

}  // namespace corlith
