// For each config.json "model_type", the creators that build a model object from the file's
// raw bytes. A type holds an ordered list of entries, each a predicate over the bytes and a
// creator; the first entry whose predicate passes builds the model.
//
// A serialised object: operations run one at a time in arrival order, and a creator runs inside
// its caller's turn (other callers wait while a model is being built). Creators must not call
// back into the same registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/loading/Utilities/async_mutex.h"
#include "runtime/loading/model_factory_error.h"

namespace corlith {

template <class T>
class ModelTypeRegistry {
 public:
  // Raw config.json bytes in; the model, or the creator's own error.
  using Creator = std::function<std::shared_ptr<T>(const std::string& configuration)>;
  using Predicate = std::function<bool(const std::string& configuration)>;

  ModelTypeRegistry() = default;
  // Each type gets one entry that always matches.
  explicit ModelTypeRegistry(const std::map<std::string, Creator>& creators) {
    for (const auto& [type, create] : creators) creators_[type] = {Entry{always(), create}};
  }
  ModelTypeRegistry(const ModelTypeRegistry&) = delete;
  ModelTypeRegistry& operator=(const ModelTypeRegistry&) = delete;

  // The type's list becomes this one always-matching entry; earlier entries are dropped.
  void registerModelType(const std::string& modelType, Creator creator) {
    mutex_.withLock([&] { creators_[modelType] = {Entry{always(), std::move(creator)}}; });
  }
  // Appends an entry at the end of the type's list.
  void registerModelType(const std::string& modelType, Predicate matches, Creator creator) {
    mutex_.withLock([&] { creators_[modelType].push_back(Entry{std::move(matches), std::move(creator)}); });
  }

  // Throws ModelFactoryError::unsupportedModelType when the type has no entry or no entry
  // matches; the matching creator's error passes through (later entries are not tried).
  std::shared_ptr<T> createModel(const std::string& configuration, const std::string& modelType) {
    return mutex_.withLock([&]() -> std::shared_ptr<T> {
      auto it = creators_.find(modelType);
      if (it != creators_.end()) {
        for (const auto& entry : it->second)
          if (entry.matches(configuration)) return entry.create(configuration);
      }
      throw ModelFactoryError::unsupportedModelType(modelType);
    });
  }

  // Whether any entry exists for the type, whatever its predicates say.
  bool contains(const std::string& modelType) {
    return mutex_.withLock([&] { return creators_.count(modelType) != 0; });
  }

 private:
  struct Entry {
    Predicate matches;
    Creator create;
  };
  static Predicate always() {
    return [](const std::string&) { return true; };
  }

  AsyncMutex mutex_;
  std::unordered_map<std::string, std::vector<Entry>> creators_;
};

}  // namespace corlith
