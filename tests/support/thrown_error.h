// The error a call throws, for tests that check its kind and message.
#pragma once

#include <gtest/gtest.h>

namespace corlith::test_support {

// The `E` that `f` throws. When it throws none, a test failure and `none` (a stand-in whose
// message the test's own checks then name); an error of another type leaves the test.
template <class E, class F>
E thrownError(F&& f, E none) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "the call threw no error of the type the test expects";
  return none;
}

}  // namespace corlith::test_support
