// A loaded model with what belongs to it: the configuration it was loaded with, the input
// processor that prepares user input for it, and its tokenizer.
//
// A value: copies share the one model object (and processor and tokenizer), so the model is
// freed when the last holder of any copy lets go. Each field may be replaced on a copy without
// touching the others. Handing a context between threads is fine; running its model from two
// threads at once is not: every forward pass runs on the generation executor
// (runtime/generation/generation_executor.h), which runs one job at a time.
#pragma once

#include <memory>

#include "runtime/loading/model_configuration.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input_processor.h"

namespace corlith {

class LanguageModel;  // runtime/loading/language_model.h

struct ModelContext {
  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;
  std::shared_ptr<const UserInputProcessor> processor;
  std::shared_ptr<const Tokenizer> tokenizer;

  // Switches the model's whole module tree to evaluation mode, then stores the four values.
  ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
               std::shared_ptr<const UserInputProcessor> processor,
               std::shared_ptr<const Tokenizer> tokenizer);
};

}  // namespace corlith
