// The training loop: its cadences, stopping, refusals, progress texts, saving and a real run on
// the tiny Qwen3.
#include "runtime/adapters/lora_train.h"

#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "lora_test_support.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/adapters/lora_training_error.h"
#include "runtime/adapters/model_adapter_factory.h"
#include "runtime/nn/linear.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using ProgressKind = std::string;

// A loss that does not run the stand-in model: half the squared weights of its one layer.
std::pair<mx::array, mx::array> weightLoss(LanguageModel& model, const mx::array&, const mx::array&,
                                           const mx::array& lengths) {
  // The gradient of half the squared weights is the weights themselves, so the loop gets a real
  // gradient without a forward pass, and an SGD step at rate 0.01 scales the layer by 0.99. The
  // second value of the pair is the token count, taken from the lengths. The cast to a reference
  // throws if the module at that path is not a linear layer.
  auto& w = dynamic_cast<nn::Linear&>(*model.moduleAt("layers.0.proj")).weight;
  return {mx::multiply(mx::array(0.5f), mx::sum(mx::square(w))), mx::sum(lengths)};
}

// The defaulted comparison lets a test check a whole run against a literal list of events, order
// included.
struct Event {
  ProgressKind kind;
  int iteration;
  bool operator==(const Event&) const = default;
};

// Runs the real training loop over three short texts and records its progress events in order. The
// parameters are taken by value, so a test can change its copy and run again. Without stopWhen the
// run goes on to its configured end.
std::vector<Event> run(LanguageModel& model, LoRATrain::Parameters p,
                       std::function<bool(const LoRATrain::Progress&)> stopWhen = nullptr,
                       const std::vector<std::string>& validation = {"abc", "de"}) {
  std::vector<Event> events;
  // A new optimizer for every call keeps the step count and state of one run out of the next.
  nn::SGD sgd(0.01f);
  LoRATrain::train(
      model, {"hello", "world", "again"}, validation, sgd, weightLoss,
      std::make_shared<lora_test::ByteTokenizer>(), p, [&](const LoRATrain::Progress& e) {
        std::visit(
            [&](const auto& x) {
              using T = std::decay_t<decltype(x)>;
              // Whatever is neither a training nor a validation event is labelled "save", so a new
              // kind of progress needs its own branch here or it will be counted as a save.
              ProgressKind k = std::is_same_v<T, LoRATrain::TrainProgress>        ? "train"
                               : std::is_same_v<T, LoRATrain::ValidationProgress> ? "validation"
                                                                                  : "save";
              // The event is recorded before stopWhen is asked, so the event that stops a run is
              // part of the returned list.
              events.push_back({k, x.iteration});
            },
            e);
        return stopWhen && stopWhen(e) ? LoRATrain::ProgressDisposition::stop
                                       : LoRATrain::ProgressDisposition::more;
      });
  return events;
}

int count(const std::vector<Event>& events, const ProgressKind& kind) {
  return static_cast<int>(
      std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
}

TEST(LoRATrainLoop, CadencesCountTheAbsoluteIteration) {
  test_support::ScratchFolder scratch;
  lora_test::StandInModel model;
  LoRATrain::Parameters p;
  p.adapterURL = scratch / "adapters.safetensors";
  // The counts follow from the default settings: 1000 iterations, a report every 10, and
  // validation and saving every 100. Validation has one event more, 11 and not 10, because it also
  // runs at iteration 0. Events carry zero-based iterations, so the first report comes at 9, and
  // at 999 the order is report, validation, save.
  auto all = run(model, p);
  EXPECT_EQ(count(all, "train"), 100);
  EXPECT_EQ(count(all, "validation"), 11);
  EXPECT_EQ(count(all, "save"), 10);
  EXPECT_EQ(all[0], (Event{"validation", 0}));
  EXPECT_EQ(all[1], (Event{"train", 9}));
  EXPECT_EQ(all.back(), (Event{"save", 999}));

  // Iterations 995 to 999 remain. Only 999 completes a multiple of 10 and of 100, so each kind
  // fires once. Counting from the point of resumption would give 5 steps and no report, and the
  // validation at iteration 0 must not be repeated.
  p.completedIterations = 995;
  EXPECT_EQ(run(model, p),
            (std::vector<Event>{{"train", 999}, {"validation", 999}, {"save", 999}}));

  p.completedIterations = 1000;
  // The flag is cleared first because a loop that switches training mode on and returns early
  // without restoring it would otherwise go unnoticed.
  model.train(false);
  EXPECT_TRUE(run(model, p).empty());
  EXPECT_FALSE(model.training());
}

TEST(LoRATrainLoop, StopEndsTheRunAndRestoresTheTrainingFlag) {
  lora_test::StandInModel model;
  model.train(false);
  LoRATrain::Parameters p;
  p.stepsPerReport = 1;
  auto events = run(model, p, [](const LoRATrain::Progress&) { return true; });
  // With a report after every step, the report of iteration 0 comes before the validation of that
  // iteration, so stopping on it leaves a single event.
  EXPECT_EQ(events, (std::vector<Event>{{"train", 0}}));
  EXPECT_FALSE(model.training());

  // An empty validation set validates to NaN.
  p.iterations = 1;
  // Starting from 0 makes the check below fail if no validation event arrives. The callback only
  // observes here: it returns false, so the run ends by its iteration count.
  float loss = 0;
  run(model, p,
      [&](const LoRATrain::Progress& e) {
        if (auto* v = std::get_if<LoRATrain::ValidationProgress>(&e)) loss = v->validationLoss;
        return false;
      },
      {});
  EXPECT_TRUE(std::isnan(loss));
}

TEST(LoRATrainLoop, RefusesSettingsThatNeverReportOrEnd) {
  test_support::ScratchFolder scratch;
  lora_test::StandInModel model;
  // Applies one change to otherwise default settings, so the expected message can be traced to
  // that change. An exception of another type is not caught here and fails the whole test.
  auto refused = [&](std::function<void(LoRATrain::Parameters&)> change,
                     const std::string& message) {
    LoRATrain::Parameters p;
    change(p);
    try {
      run(model, p);
      ADD_FAILURE() << message;
    } catch (const LoRATrainingError& e) {
      EXPECT_EQ(e.message(), message);
    }
  };
  refused([](auto& p) { p.batchSize = 0; }, "batchSize must be at least 1; received 0");
  refused([](auto& p) { p.stepsPerReport = 0; }, "stepsPerReport must be at least 1; received 0");
  refused([](auto& p) { p.stepsPerEval = -1; }, "stepsPerEval must be at least 1; received -1");
  refused(
      [&](auto& p) {
        // The save cadence is checked when there is a file to save to, so this case has to set
        // both; the last lines of the test cover the same cadence without a file.
        p.saveEvery = 0;
        p.adapterURL = scratch / "a.safetensors";
      },
      "saveEvery must be at least 1; received 0");
  refused([](auto& p) { p.completedIterations = -1; },
          "completedIterations must be at least 0; received -1");
  nn::SGD sgd(0.1f);
  // train() is called directly because run() supplies its own training texts, and the point here
  // is an empty training set.
  EXPECT_THROW(
      LoRATrain::train(model, {}, {}, sgd, weightLoss, std::make_shared<lora_test::ByteTokenizer>(),
                       {}, [](const auto&) { return LoRATrain::ProgressDisposition::more; }),
      LoRATrainingError);
  // Saving is off without a file, whatever the cadence says.
  LoRATrain::Parameters p;
  p.saveEvery = 0;
  p.iterations = 2;
  EXPECT_NO_THROW(run(model, p));
}

TEST(LoRATrainLoop, AFailedSaveEndsTheRunWithItsError) {
  lora_test::StandInModel model;
  model.train(false);
  LoRATrain::Parameters p;
  // Saving after every iteration brings the failure at the first one. The exception has to leave
  // train(), and the training flag must be restored on that path just as on a normal return.
  p.saveEvery = 1;
  p.adapterURL = "/nonexistent-folder/for/adapters.safetensors";
  std::vector<Event> events;
  EXPECT_ANY_THROW(events = run(model, p));
  EXPECT_FALSE(model.training());
}

TEST(LoRATrainLoop, ProgressTexts) {
  // Iterations are stored from zero and printed from one, so 9 reads as "Iteration 10". Numbers
  // are printed without trailing zeros, a missing loss as "nan", and a space in the path as %20.
  EXPECT_EQ(LoRATrain::description(LoRATrain::TrainProgress{9, 2.5f, 3.25, 812.5}),
            "Iteration 10: training loss 2.5, iterations/sec 3.25, Tokens/sec 812.5");
  EXPECT_EQ(LoRATrain::description(LoRATrain::ValidationProgress{0, 2.75f, 0.5}),
            "Iteration 1: validation loss 2.75, validation time 0.5s");
  EXPECT_EQ(LoRATrain::description(LoRATrain::ValidationProgress{99, std::nanf(""), 12.0}),
            "Iteration 100: validation loss nan, validation time 12s");
  EXPECT_EQ(LoRATrain::description(LoRATrain::SaveProgress{99, "/a b/adapters.safetensors"}),
            "Iteration 100: saved weights to /a%20b/adapters.safetensors");
}

class FiftyIterations : public ::testing::TestWithParam<LoRAConfiguration::FineTuneType> {};

TEST_P(FiftyIterations, OnTinyQwenLowerTheLossAndReloadExactly) {
  test_support::ScratchFolder scratch;
  auto model = lora_test::tinyModel("qwen3_untied", true, scratch);
  // Taken before the adapters are put in, this map keeps the original arrays for the comparison
  // after training.
  auto base = model->parameterMap();
  LoRAConfiguration configuration;
  configuration.fineTuneType = GetParam();
  configuration.numLayers = 2;
  configuration.loraParameters = {8, 2.0f, 0.0f, std::nullopt};
  auto container = LoRAContainer::from(*model, configuration);

  std::vector<std::string> texts = {"the cat sat on the mat", "the dog sat on the log",
                                    "a cat and a dog", "the mat and the log"};
  nn::Adam adam(1e-3f);
  LoRATrain::Parameters p;
  // 50 iterations give five training reports and two validations, at iterations 0 and 49. The one
  // save also falls on iteration 49, so the file holds the same weights the model ends with; the
  // exact comparison further down depends on that.
  p.iterations = 50;
  p.stepsPerReport = 10;
  p.stepsPerEval = 50;
  p.adapterURL = scratch / "adapters.safetensors";
  p.saveEvery = 50;
  std::vector<float> trainingLosses, validationLosses;
  auto tokenizer = std::make_shared<lora_test::ByteTokenizer>();
  LoRATrain::train(*model, texts, texts, adam, LoRATrain::loss, tokenizer, p,
                   [&](const LoRATrain::Progress& e) {
                     if (auto* t = std::get_if<LoRATrain::TrainProgress>(&e))
                       trainingLosses.push_back(t->trainingLoss);
                     if (auto* v = std::get_if<LoRATrain::ValidationProgress>(&e))
                       validationLosses.push_back(v->validationLoss);
                     return LoRATrain::ProgressDisposition::more;
                   });
  ASSERT_EQ(trainingLosses.size(), 5u);
  ASSERT_EQ(validationLosses.size(), 2u);
  // Each report's mean below the one before; validation well below its start.
  for (size_t i = 1; i < trainingLosses.size(); ++i)
    EXPECT_LT(trainingLosses[i], trainingLosses[i - 1]) << "report " << i;
  // The texts are used for both training and validation, so this shows that the adapters can learn
  // them, not that they generalize.
  EXPECT_LT(validationLosses.back(), validationLosses.front() - 0.5f);
  EXPECT_FALSE(model->training());
  for (const auto& [name, array] : model->parameterMap()) {
    // The adapter tensors are new and have no counterpart in the base map. What remains must keep
    // its name and its exact bits, which shows that the adapter layers leave the wrapped weights
    // where they were and that training touches the adapters alone.
    if (name.ends_with(".lora_a") || name.ends_with(".lora_b") || name.ends_with(".m")) continue;
    ASSERT_TRUE(base.count(name)) << name;
    EXPECT_TRUE(lora_test::bitwiseEqual(array, base.at(name))) << name;
  }

  // The saved weights, reloaded into a fresh model with the same adapter layers, and the
  // adapter folder through the registry, give the same logits.
  auto prompt = lora_test::tokens(tokenizer->encode("the cat"));
  auto trainedLogits = model->callAsFunction(prompt, {});
  auto fresh = lora_test::tinyModel("qwen3_untied", true, scratch);
  // The returned container is dropped: the call is made for its effect on the model, whose layers
  // must already be adapter layers before the file's tensors have somewhere to go.
  LoRAContainer::from(*fresh, configuration);
  LoRATrain::loadLoRAWeights(*fresh, *p.adapterURL);
  EXPECT_TRUE(lora_test::bitwiseEqual(fresh->callAsFunction(prompt, {}), trainedLogits));

  // Once the adapters are in, the trainable parameters are just their tensors, so this map is what
  // the adapter folder needs.
  nn::WeightMap trainedWeights;
  for (auto& [name, a] : model->trainableParameters()) trainedWeights.insert_or_assign(name, a);
  LoRAContainer(configuration, trainedWeights).write(scratch / "adapter");
  auto other = lora_test::tinyModel("qwen3_untied", true, scratch);
  struct NoDownloads : Downloader {
    std::filesystem::path download(const std::string&, const std::optional<std::string>&,
                                   const std::vector<std::string>&, bool,
                                   const ProgressHandler&) override {
      throw std::logic_error("no downloads");
    }
  } downloader;
  // No adapter layers are prepared here, unlike above: loading the container puts them in from the
  // configuration in the folder.
  load(*other, *ModelAdapterFactory::shared().load(
                   downloader, ModelConfiguration::directory(scratch / "adapter")));
  EXPECT_LT(lora_test::maxDiff(other->callAsFunction(prompt, {}), trainedLogits), 1e-6f);
}

// The last argument makes the fine-tune type part of the test name, so a failure reads as lora or
// dora instead of an index. GoogleTest needs these names to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Kinds, FiftyIterations,
                         ::testing::Values(LoRAConfiguration::FineTuneType::lora,
                                           LoRAConfiguration::FineTuneType::dora),
                         [](const auto& info) { return fineTuneTypeName(info.param); });

}  // namespace
}  // namespace corlith
