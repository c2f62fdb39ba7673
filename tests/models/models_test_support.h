// Shared by the model family tests.
#pragma once

#include <gtest/gtest.h>

#include "runtime/loading/model_factory_error.h"

namespace corlith::test_models {

// The ModelFactoryError `f` throws; a test failure (and a stand-in error) when it throws none.
template <class F>
ModelFactoryError factoryError(F&& f) {
  try {
    f();
  } catch (const ModelFactoryError& e) {
    return e;
  }
  ADD_FAILURE() << "no ModelFactoryError";
  return ModelFactoryError::noModelFactoryAvailable();
}

}  // namespace corlith::test_models
