// Model contexts: evaluation mode, copies that share the model, and the per-model lock that
// keeps forward passes from overlapping.
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "runtime/loading/model_context.h"

using namespace corlith;
using namespace corlith::testing;

TEST(ModelContext, SwitchesTheWholeTreeToEvaluationMode) {
  auto model = std::make_shared<FakeModel>();
  model->train(true);
  ASSERT_TRUE(model->layer->training());
  ModelContext context = makeContext(ModelConfiguration::directory("/m/a/b"), model);
  EXPECT_FALSE(context.model->training());
  EXPECT_FALSE(model->layer->training());
}

TEST(ModelContext, CopiesShareTheModelButNotTheirFields) {
  ModelContext a = makeContext(ModelConfiguration::directory("/m/org/first"));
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
  EXPECT_TRUE(weak.expired());
}

TEST(ModelEvaluationLock, OneLockPerModelObject) {
  ModelContext a = makeContext();
  ModelContext copy = a;
  ModelContext other = makeContext();
  // Another context built around the same model object shares its lock too.
  ModelContext rebuilt(ModelConfiguration::hub("x/y"), a.model, nullptr, nullptr);

  auto lock = a.evaluationLock();
  EXPECT_EQ(lock.get(), copy.evaluationLock().get());
  EXPECT_EQ(lock.get(), rebuilt.evaluationLock().get());
  EXPECT_NE(lock.get(), other.evaluationLock().get());
}

TEST(ModelEvaluationLock, ForwardPassesOfTwoLoopsNeverOverlap) {
  ModelContext context = makeContext();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> steps{0};
  auto loop = [&] {
    auto lock = context.evaluationLock();  // each loop looks the lock up on its own
    for (int i = 0; i < 200; ++i) {
      lock->withLock([&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        auto out = (*context.model).callAsFunction(mx::array({1, 2}), {});
        mx::eval(out);
        steps++;
        inside.fetch_sub(1);
      });
    }
  };
  std::thread t1(loop), t2(loop);
  t1.join();
  t2.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(steps.load(), 400);
}
