// Model contexts: evaluation mode, and copies that share the model.
#include "runtime/loading/model_context.h"

#include <gtest/gtest.h>

#include "fakes.h"

using namespace corlith;
using namespace corlith::testing;

TEST(ModelContext, SwitchesTheWholeTreeToEvaluationMode) {
  auto model = std::make_shared<FakeModel>();
  model->train(true);
  // Confirms that training mode reached the child; without this the later checks would also pass
  // on a model that had never been in training mode.
  ASSERT_TRUE(model->layer->training());
  ModelContext context = makeContext(ModelConfiguration::directory("/m/a/b"), model);
  EXPECT_FALSE(context.model->training());
  EXPECT_FALSE(model->layer->training());
}

TEST(ModelContext, CopiesShareTheModelButNotTheirFields) {
  ModelContext a = makeContext(ModelConfiguration::directory("/m/org/first"));
  // Copies the shared pointer to the model, but gives b a configuration of its own.
  ModelContext b = a;
  b.configuration = ModelConfiguration::hub("org/second");
  EXPECT_EQ(a.configuration.name(), "org/first");
  EXPECT_EQ(b.configuration.name(), "org/second");
  EXPECT_EQ(a.model.get(), b.model.get());

  // Releasing every holder frees the model.
  std::weak_ptr<LanguageModel> weak = a.model;
  a.model.reset();
  EXPECT_FALSE(weak.expired());
  b.model.reset();
  // Holds only if nothing besides the two contexts kept a reference.
  EXPECT_TRUE(weak.expired());
}
