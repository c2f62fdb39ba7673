// A failing preparation hook is logged and reported, not thrown.
#include "runtime/loading/inference_state.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "runtime/loading/language_model.h"

namespace corlith {
namespace {

// The no-argument prepare() is the hook under test. It counts the call before it may throw, so a
// failed attempt still shows in calls.
struct HookedModel : LanguageModel {
  bool fail = false;
  int calls = 0;
  void prepare() override {
    ++calls;
    if (fail) throw std::runtime_error("no kernels");
  }
  PrepareResult prepare(const LMInput&, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters&) override {
    // This overload only completes the interface; the hook path must never run a prompt, so
    // getting here aborts the test.
    fatalError("not used");
  }
};

// Has no prepare() of its own, to show that a model without the hook counts as a success.
struct PlainModel : BaseLanguageModel {};

TEST(InferenceState, FailingHookIsReportedAndLoggedOnce) {
  // The sink has to exist before the hook runs, or the error record would be missed.
  log::CapturingSink sink;
  HookedModel model;
  model.fail = true;
  auto report = materializeModelForInference(model);
  EXPECT_EQ(model.calls, 1);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_FALSE(report.succeeded());
  EXPECT_NE(report.failures[0].modelType.find("HookedModel"), std::string::npos);
  EXPECT_EQ(report.failures[0].description, "no kernels");
  EXPECT_THROW(std::rethrow_exception(report.failures[0].error), std::runtime_error);
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].subsystem, "tesserix");
  EXPECT_EQ(records[0].category, "inference-state");
  EXPECT_EQ(records[0].level, log::Level::error);
  EXPECT_EQ(records[0].message, "Failed to prepare inference state for " +
                                    report.failures[0].modelType + ": no kernels");

  // The same sink stays in place, so a final count of one shows that neither success logged
  // anything.
  model.fail = false;
  EXPECT_TRUE(prepareInferenceState(model).succeeded());
  PlainModel plain;
  EXPECT_TRUE(prepareInferenceState(plain).succeeded());
  EXPECT_EQ(sink.records().size(), 1u);
}

}  // namespace
}  // namespace corlith
