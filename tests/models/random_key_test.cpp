// Building a model leaves the thread's MLX random key evaluated: the initialisers' splits of it
// used to stay pending for good, since loading replaces the weights that would evaluate them.
#include <gtest/gtest.h>
#include <mlx/random.h>

#include <unordered_set>

#include "models/text_model_loading.h"
#include "tiny_folders.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// The arrays a fresh key from the thread's sequence still depends on, itself included.
size_t pendingGraphOfNextKey() {
  std::unordered_set<std::uintptr_t> seen;
  std::vector<mx::array> stack{mx::random::KeySequence::default_().next()};
  while (!stack.empty()) {
    auto a = stack.back();
    stack.pop_back();
    if (!seen.insert(a.id()).second) continue;
    for (const auto& input : a.inputs()) stack.push_back(input);
  }
  return seen.size();
}

TEST(RandomKey, RepeatedLoadsLeaveNoPendingSplitsBehind) {
  const auto folder = test_models::tinyFolder("llama_tied");
  loadTextModel(folder);
  const size_t afterOne = pendingGraphOfNextKey();
  for (int i = 0; i < 20; ++i) loadTextModel(folder);
  EXPECT_EQ(pendingGraphOfNextKey(), afterOne);
  EXPECT_LT(afterOne, 8u);
}

}  // namespace
}  // namespace corlith
