// Shared by the model family tests.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "runtime/loading/model_factory_error.h"
#include "support/thrown_error.h"

namespace corlith::test_models {

// The ModelFactoryError `f` throws; a test failure (and a stand-in error) when it throws none.
template <class F>
ModelFactoryError factoryError(F&& f) {
  return test_support::thrownError<ModelFactoryError>(std::forward<F>(f),
                                                      ModelFactoryError::noModelFactoryAvailable());
}

}  // namespace corlith::test_models
