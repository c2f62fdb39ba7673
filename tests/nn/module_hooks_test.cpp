// The module tree's change hooks: an observing module hears of updates below it (keys relative
// to it, also when the update failed) and of replacements in its own slots.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/nn/linear.h"
#include "runtime/nn/module.h"

namespace corlith::module_hooks_test {

namespace mx = mlx::core;
using namespace corlith::nn;

namespace {

struct Observer : Module {
  std::shared_ptr<Linear> proj, other;
  std::vector<std::vector<std::string>> updates;
  std::vector<std::string> replaced;
  Observer() {
    registerModule("proj", proj, std::make_shared<Linear>(4, 4, false));
    registerModule("other", other, std::make_shared<Linear>(4, 4, false));
  }
  bool observesUpdates() const override { return true; }
  void parametersUpdated(const std::vector<std::string>& keys) override { updates.push_back(keys); }
  void childReplaced(const std::string& key) override { replaced.push_back(key); }
};

struct Root : Module {
  std::vector<std::shared_ptr<Observer>> layers;
  std::shared_ptr<Linear> head;
  Root() {
    registerModuleList("layers", layers);
    layers.push_back(std::make_shared<Observer>());
    layers.push_back(std::make_shared<Observer>());
    registerModule("head", head, std::make_shared<Linear>(4, 2, false));
  }
};

const UpdateVerification partial{.allModelKeysSet = false};

TEST(ModuleHooks, UpdatesReachObserversWithRelativeKeys) {
  Root root;
  root.update(
      WeightMap{{"layers.1.proj.weight", mx::zeros({4, 4})}, {"head.weight", mx::zeros({2, 4})}},
      partial);
  EXPECT_TRUE(root.layers[0]->updates.empty());
  ASSERT_EQ(root.layers[1]->updates.size(), 1u);
  EXPECT_EQ(root.layers[1]->updates[0], (std::vector<std::string>{"proj.weight"}));

  // A failed update is heard too; nothing was written.
  EXPECT_THROW(root.update(WeightMap{{"layers.0.proj.weight", mx::zeros({3})}}, partial),
               ModuleError);
  EXPECT_EQ(root.layers[0]->updates.size(), 1u);
  EXPECT_EQ(root.layers[0]->proj->weight.shape(), (mx::Shape{4, 4}));

  // An update of the observer itself, and a temporary substitution that tells nobody.
  root.layers[0]->update(WeightMap{{"other.weight", mx::zeros({4, 4})}}, partial);
  EXPECT_EQ(root.layers[0]->updates.back(), (std::vector<std::string>{"other.weight"}));
  root.update(WeightMap{{"layers.0.proj.weight", mx::zeros({4, 4})}},
              UpdateVerification::substitution());
  EXPECT_EQ(root.layers[0]->updates.size(), 2u);
}

TEST(ModuleHooks, ReplacementTellsTheSlotOwner) {
  Root root;
  root.replaceModule("layers.0.proj", std::make_shared<Linear>(4, 4, false));
  EXPECT_EQ(root.layers[0]->replaced, (std::vector<std::string>{"proj"}));
  EXPECT_TRUE(root.layers[1]->replaced.empty());
  // A refused replacement tells nobody.
  EXPECT_THROW(root.replaceModule("layers.1.proj", std::make_shared<Root>()), ModuleError);
  EXPECT_TRUE(root.layers[1]->replaced.empty());
}

}  // namespace

}  // namespace corlith::module_hooks_test
