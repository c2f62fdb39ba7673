// Which "model_type" values load as text models, and how (see type_registry.h).
#pragma once

#include "runtime/loading/language_model.h"
#include "runtime/loading/type_registry.h"

namespace corlith {

class ModelTypeRegistry : public TypeRegistry<LanguageModel> {
 public:
  using TypeRegistry::TypeRegistry;
};

}  // namespace corlith
