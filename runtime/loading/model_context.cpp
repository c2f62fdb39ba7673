/*
 * Takes over the four parts of a context, then puts the shared model in evaluation mode.
 */
#include "runtime/loading/model_context.h"

#include "platform/error/error.h"
#include "runtime/loading/language_model.h"

namespace corlith {

ModelContext::ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
                           std::shared_ptr<const UserInputProcessor> processor,
                           std::shared_ptr<const Tokenizer> tokenizer)
    : configuration(std::move(configuration)),
      model(std::move(model)),
      processor(std::move(processor)),
      tokenizer(std::move(tokenizer)) {
  // `this->` matters: the plain name is the parameter, which the initializer list has already
  // emptied.
  if (!this->model) fatalError("ModelContext needs a model");
  this->model->train(false);
}

}  // namespace corlith
