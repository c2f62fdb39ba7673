// Adapters applied to a loaded model in place: the adapter interface, its error, and the four
// model-level operations (load, fuse, unload, and perform — a body run with the adapter
// applied for exactly its duration). Each model-level operation ends by preparing the model's
// inference state again, so a model that keeps state derived from its layers rebuilds it.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "platform/error/error.h"

namespace corlith {

class LanguageModel;

class ModelAdapterError : public Error {
 public:
  // An adapter kind that cannot be created; the text is the whole explanation.
  static ModelAdapterError unsupportedAdapterType(const std::string& text);
  // The model does not implement the LoRA model contract.
  static ModelAdapterError incompatibleModelType();

  // The payload of unsupportedAdapterType, empty otherwise.
  const std::string& text() const { return text_; }

 private:
  using Error::Error;
  std::string text_;
};

// An adapter is a plain value: it keeps no record of the models it was applied to; the
// model's module tree alone records what is installed.
class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  // Installs the adapter's layers and weights.
  virtual void load(LanguageModel& model) const = 0;
  // Installs the adapter and folds it into plain layers, for good.
  virtual void fuse(LanguageModel& model) const = 0;
  // Takes the adapter's layers out again; never fails.
  virtual void unload(LanguageModel& model) const = 0;
};

// The model-level operations. A failure of the adapter passes through unchanged, after the
// inference state has been prepared again; whatever it changed before failing stays.
void load(LanguageModel& model, const ModelAdapter& adapter);
void fuse(LanguageModel& model, const ModelAdapter& adapter);
void unload(LanguageModel& model, const ModelAdapter& adapter);

namespace detail {
void prepareAfterAdapterChange(LanguageModel& model);
}

// Loads the adapter, runs the body, unloads the adapter (also when the body throws) and gives
// the body's value. When the load fails the body does not run; the adapter is unloaded and the
// load's error passes on.
template <class Body>
decltype(auto) perform(LanguageModel& model, const ModelAdapter& adapter, Body&& body) {
  try {
    adapter.load(model);
  } catch (...) {
    adapter.unload(model);
    detail::prepareAfterAdapterChange(model);
    throw;
  }
  detail::prepareAfterAdapterChange(model);
  struct Unload {
    LanguageModel& model;
    const ModelAdapter& adapter;
    ~Unload() {
      adapter.unload(model);
      detail::prepareAfterAdapterChange(model);
    }
  } unloadAfterwards{model, adapter};
  return std::forward<Body>(body)();
}

}  // namespace corlith
