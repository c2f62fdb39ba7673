/*
 * Trains the adapter weights of a language model, measures its loss, and saves and reloads those
 * weights. Each iteration takes one batch through the loss and its gradients into the optimizer,
 * and evaluates the results before their values are read. Reporting, validation and saving then
 * follow in that order, each able to end the run through the callback. Validation temporarily
 * switches the same model to evaluation mode and restores training mode before the next step.
 */
#include "runtime/adapters/lora_train.h"

#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "platform/io/durable_write.h"
#include "runtime/adapters/adapter_files.h"
#include "runtime/adapters/lora_batch_iterator.h"
#include "runtime/adapters/lora_training_error.h"
#include "runtime/loading/language_model.h"
#include "runtime/nn/value_and_grad.h"

namespace corlith {

namespace mx = mlx::core;

namespace {

// Restores a module's training flag on every exit.
struct TrainingFlag {
  nn::Module& module;
  bool was;
  // The old mode is read in the initializer list, before the body overwrites it.
  TrainingFlag(nn::Module& m, bool mode) : module(m), was(m.training()) { module.train(mode); }
  ~TrainingFlag() { module.train(was); }
};

double seconds() {
  using namespace std::chrono;
  // A steady clock is not moved by changes to the system time, so elapsed times cannot turn
  // negative.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Shortest round-trip text without an exponent, in the "C" locale: 2.5, 0.001, 1250.
template <class T>
std::string number(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation can need more than 300 characters for a very large or very small double, hence
  // the buffer's size.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

float meanOnCPU(const std::vector<float>& values) {
  if (values.empty()) return std::nanf("");
  auto a = mx::array(values.begin(), {static_cast<int>(values.size())}, mx::float32);
  return mx::mean(a, false, mx::Device::cpu).item<float>();
}

}  // namespace

void LoRATrain::Parameters::validate() const {
  if (batchSize < 1) throw LoRATrainingError::invalidParameter("batchSize", batchSize, 1);
  // train uses the cadences as divisors of %, where zero is undefined. saveEvery is divided by
  // only when adapterURL is set, so it is checked only then.
  if (stepsPerReport < 1)
    throw LoRATrainingError::invalidParameter("stepsPerReport", stepsPerReport, 1);
  if (stepsPerEval < 1) throw LoRATrainingError::invalidParameter("stepsPerEval", stepsPerEval, 1);
  if (adapterURL && saveEvery < 1)
    throw LoRATrainingError::invalidParameter("saveEvery", saveEvery, 1);
  if (completedIterations < 0)
    throw LoRATrainingError::invalidParameter("completedIterations", completedIterations, 0);
}

std::pair<mx::array, mx::array> LoRATrain::loss(LanguageModel& model, const mx::array& inputs,
                                                const mx::array& targets,
                                                const mx::array& lengths) {
  // Half-precision logits are widened first, so that the exponentials and the sum over many
  // positions lose less precision.
  auto logits = mx::astype(model.callAsFunction(inputs, KVCacheList{}), mx::float32);
  const int t = inputs.shape(1);
  auto positions = mx::expand_dims(mx::arange(t, mx::int32), 0);
  // Compares a [1, t] row with a [batch, 1] column. Lengths 3 and 5 with t = 5 give 11100 and
  // 11111, so 8 positions count.
  auto mask = mx::less(positions, mx::expand_dims(mx::astype(lengths, mx::int32), 1));
  auto tokens = mx::sum(mx::astype(mask, mx::int32));
  // Cross-entropy per position: logsumexp of the logits minus the target's logit.
  auto score = mx::squeeze(
      mx::take_along_axis(logits, mx::expand_dims(mx::astype(targets, mx::int32), -1), -1), -1);
  auto crossEntropy = mx::subtract(mx::logsumexp(logits, -1), score);
  auto total = mx::sum(mx::multiply(crossEntropy, mx::astype(mask, mx::float32)));
  return {mx::divide(total, mx::astype(tokens, mx::float32)), tokens};
}

float LoRATrain::evaluate(LanguageModel& model, const std::vector<std::string>& dataset,
                          const LossFunction& loss, std::shared_ptr<const Tokenizer> tokenizer,
                          int batchSize, int batchCount) {
  TrainingFlag evaluation(model, false);
  LoRABatchIterator batches(dataset, batchSize, std::move(tokenizer), false);
  std::vector<float> weighted;
  int64_t tokenTotal = 0;
  int done = 0;
  while (auto batch = batches.next()) {
    auto [l, n] = loss(model, batch->inputs, batch->targets, batch->lengths);
    mx::eval({l, n});
    // The loss is a mean, so multiplying by its token count recovers the batch's sum. Means of 2.0
    // over 10 tokens and 4.0 over 30 give 140 / 40 = 3.5, where averaging the means would give
    // 3.0.
    weighted.push_back(mx::multiply(l, mx::astype(n, mx::float32)).item<float>());
    tokenTotal += mx::astype(n, mx::int64).item<int64_t>();
    ++done;
    // Tested after the batch is counted, so a batchCount of 2 runs at most two batches.
    if (batchCount != 0 && done >= batchCount) break;
  }
  float sum = 0;
  if (!weighted.empty()) {
    auto a = mx::array(weighted.begin(), {static_cast<int>(weighted.size())}, mx::float32);
    sum = mx::sum(a, false, mx::Device::cpu).item<float>();
  }
  return sum / static_cast<float>(tokenTotal);
}

void LoRATrain::train(LanguageModel& model, const std::vector<std::string>& train,
                      const std::vector<std::string>& validate, nn::Optimizer& optimizer,
                      const LossFunction& loss, std::shared_ptr<const Tokenizer> tokenizer,
                      const Parameters& parameters, const ProgressCallback& progress) {
  parameters.validate();
  if (train.empty()) throw LoRATrainingError::emptyTrainingSet();
  // Resuming a finished run, such as 1000 completed of 1000, returns without a step, report or
  // save. Invalid parameters and an empty training set still throw first.
  if (parameters.completedIterations >= parameters.iterations) return;

  TrainingFlag training(model, true);
  auto step = nn::valueAndGrad(model, [&loss](nn::Module& m, const std::vector<mx::array>& in) {
    auto [l, n] = loss(static_cast<LanguageModel&>(m), in[0], in[1], in[2]);
    return std::vector<mx::array>{l, n};
  });

  double start = seconds();
  // The loop below uses each batch without testing for an end, so it relies on this mode to keep
  // supplying them.
  LoRABatchIterator batches(train, parameters.batchSize, tokenizer, true);
  std::vector<float> losses;
  int64_t tokens = 0;

  for (int i = parameters.completedIterations; i < parameters.iterations; ++i) {
    auto batch = batches.next();
    auto [values, gradients] = step({batch->inputs, batch->targets, batch->lengths});
    optimizer.update(model, gradients);
    // MLX is lazy. Evaluating the optimizer state, parameters, loss and count together in each
    // iteration keeps the graph from growing from step to step.
    std::vector<mx::array> pending = optimizer.stateArrays();
    for (auto& [_, a] : model.parameters()) pending.push_back(a);
    pending.push_back(values[0]);
    pending.push_back(values[1]);
    mx::eval(pending);
    losses.push_back(mx::astype(values[0], mx::float32).item<float>());
    tokens += mx::astype(values[1], mx::int64).item<int64_t>();

    // Cadences follow the absolute iteration number. With stepsPerReport 10, a run resumed at 95
    // first reports at i = 99 with five losses, which is why the rate uses losses.size() and not
    // the cadence.
    if ((i + 1) % parameters.stepsPerReport == 0) {
      float mean = meanOnCPU(losses);
      double elapsed = seconds() - start;
      TrainProgress report{i, mean, static_cast<double>(losses.size()) / elapsed,
                           static_cast<double>(tokens) / elapsed};
      // Stopping here also skips a validation or save due on the same iteration.
      if (progress(report) == ProgressDisposition::stop) return;
      losses.clear();
      tokens = 0;
      // Set after the callback returns, so the time spent in it is left out of the next rate.
      start = seconds();
    }

    // The validation at i == 0 comes after the first step, not before it. A resumed run starts
    // above 0 and does not repeat it.
    if (i == 0 || (i + 1) % parameters.stepsPerEval == 0) {
      double validationStart = seconds();
      float validationLoss = evaluate(model, validate, loss, tokenizer, parameters.batchSize,
                                      parameters.validationBatches);
      ValidationProgress report{i, validationLoss, seconds() - validationStart};
      if (progress(report) == ProgressDisposition::stop) return;
      start = seconds();
    }

    if (parameters.adapterURL && (i + 1) % parameters.saveEvery == 0) {
      saveLoRAWeights(model, *parameters.adapterURL);
      // The file is already in place when the callback runs, so stopping here keeps this save.
      if (progress(SaveProgress{i, *parameters.adapterURL}) == ProgressDisposition::stop) return;
      start = seconds();
    }
  }
}

void LoRATrain::saveLoRAWeights(const LanguageModel& model, const std::filesystem::path& url) {
  std::unordered_map<std::string, mx::array> arrays;
  // insert_or_assign is used because mx::array has no default constructor, which operator[] would
  // need.
  for (auto& [name, a] : model.trainableParameters()) arrays.insert_or_assign(name, a);
  // MLX's writer names its file so; the temporary must carry the name it will get.
  auto target = url.extension() == ".safetensors"
                    ? url
                    : std::filesystem::path(url.string() + ".safetensors");
  // The extension is appended, not replaced: "run.v2" is saved as "run.v2.safetensors".
  io::writeDurably(target, [&](const std::filesystem::path& temporary) {
    mx::save_safetensors(temporary.string(), arrays, {});
  });
}

void LoRATrain::loadLoRAWeights(LanguageModel& model, const std::filesystem::path& url) {
  // Shapes are checked too: a file of another rank would otherwise replace the factors and
  // train, and save, an adapter its configuration does not describe.
  model.update(loadSafetensorsOnCPU(url), nn::UpdateVerification{true, false, true});
  // Finishes any work still pending on the new weights now, instead of in the first forward pass.
  nn::evalParameters(model);
}

std::string LoRATrain::description(const Progress& progress) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        // Iterations are stored from 0 and shown from 1, so iteration 9 prints as "Iteration 10".
        // The branches below are chosen at compile time because each reads fields the other
        // progress types lack.
        std::string head = "Iteration " + std::to_string(p.iteration + 1) + ": ";
        if constexpr (std::is_same_v<T, TrainProgress>)
          return head + "training loss " + number(p.trainingLoss) + ", iterations/sec " +
                 number(p.iterationsPerSecond) + ", Tokens/sec " + number(p.tokensPerSecond);
        else if constexpr (std::is_same_v<T, ValidationProgress>)
          return head + "validation loss " + number(p.validationLoss) + ", validation time " +
                 number(p.validationTime) + "s";
        else
          return head + "saved weights to " + percentEncodedPath(p.url);
      },
      progress);
}

}  // namespace corlith
