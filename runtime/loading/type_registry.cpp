#include "runtime/loading/type_registry.h"

#include "runtime/loading/model_factory_error.h"

namespace corlith {

void throwUnsupportedModelType(const std::string& modelType) {
  throw ModelFactoryError::unsupportedModelType(modelType);
}

}  // namespace corlith
