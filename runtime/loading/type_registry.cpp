#include "runtime/loading/type_registry.h"

#include <mlx/random.h>
#include <mlx/transforms.h>

#include "runtime/loading/model_factory_error.h"

namespace corlith {

void throwUnsupportedModelType(const std::string& modelType) {
  throw ModelFactoryError::unsupportedModelType(modelType);
}

void settleRandomKey() noexcept {
  try {
    mlx::core::eval(mlx::core::random::KeySequence::default_().next());
  } catch (...) {
    // Left as it was: the chain stays until the key is next evaluated, nothing worse.
  }
}

}  // namespace corlith
