/*
 * Runs an adapter's load, fuse or unload on a model and prepares the model's inference state again
 * afterwards, whether the adapter returned or threw. All three operations go through one template
 * that takes the adapter call as a lambda, so the success and failure paths stay the same for
 * each.
 */
#include "runtime/adapters/model_adapter.h"

#include "runtime/loading/inference_state.h"
#include "runtime/loading/language_model.h"

namespace corlith {

ModelAdapterError ModelAdapterError::unsupportedAdapterType(const std::string& text) {
  ModelAdapterError e("ModelAdapter", "unsupportedAdapterType", {quoted(text)}, text);
  e.text_ = text;
  return e;
}

ModelAdapterError ModelAdapterError::incompatibleModelType() {
  return ModelAdapterError("ModelAdapter", "incompatibleModelType", {},
                           "The model does not take LoRA adapters");
}

namespace detail {
void prepareAfterAdapterChange(LanguageModel& model) { (void)prepareInferenceState(model); }
}  // namespace detail

namespace {
template <class Operation>
void changeThenPrepare(LanguageModel& model, Operation&& operation) {
  try {
    operation();
  } catch (...) {
    // The adapter may have replaced some layers before it threw, so the state is prepared here
    // too. If this call throws, its error replaces the adapter's.
    detail::prepareAfterAdapterChange(model);
    throw;
  }
  detail::prepareAfterAdapterChange(model);
}
}  // namespace

void load(LanguageModel& model, const ModelAdapter& adapter) {
  changeThenPrepare(model, [&] { adapter.load(model); });
}

void fuse(LanguageModel& model, const ModelAdapter& adapter) {
  changeThenPrepare(model, [&] { adapter.fuse(model); });
}

void unload(LanguageModel& model, const ModelAdapter& adapter) {
  changeThenPrepare(model, [&] { adapter.unload(model); });
}

}  // namespace corlith
