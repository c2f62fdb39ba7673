// LoRA fine-tuning of a text model whose targeted linear layers are adapter layers (see
// LoRAContainer::from(model, configuration)), so that only the adapter weights train.
//
//   auto container = LoRAContainer::from(*model, configuration);
//   nn::Adam optimizer(1e-5f);
//   LoRATrain::Parameters p;
//   p.adapterURL = folder / "adapters.safetensors";
//   LoRATrain::train(*model, trainTexts, validTexts, optimizer, LoRATrain::loss, tokenizer, p,
//                    [](const LoRATrain::Progress& e) {
//                      std::cout << LoRATrain::description(e) << "\n";
//                      return LoRATrain::ProgressDisposition::more;
//                    });
//
// Everything runs on the caller's thread; the model, optimizer and tokenizer must not be used
// elsewhere during a call.
#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/loading/tokenizer.h"
#include "runtime/nn/optimizers.h"

namespace corlith {

class LanguageModel;

class LoRATrain {
 public:
  LoRATrain() = delete;

  // (model, inputs, targets, lengths) → (loss, counted token positions).
  using LossFunction = std::function<std::pair<mlx::core::array, mlx::core::array>(
      LanguageModel& model, const mlx::core::array& inputs, const mlx::core::array& targets,
      const mlx::core::array& lengths)>;

  struct Parameters {
    int batchSize = 4;           // texts per batch, training and validation
    int iterations = 1000;       // the iteration number training ends at (exclusive)
    int stepsPerReport = 10;     // a training report every this many iterations
    int stepsPerEval = 100;      // a validation every this many iterations (and at iteration 0)
    int validationBatches = 10;  // batches per validation; 0: the whole validation set
    int saveEvery = 100;         // a save every this many iterations (with adapterURL)
    std::optional<std::filesystem::path> adapterURL;  // none: never save
    int completedIterations = 0;  // iterations done in an earlier run; numbering resumes here

    // Throws LoRATrainingError for a batch size, report or validation cadence below 1, a save
    // cadence below 1 with adapterURL set, or a negative completedIterations.
    void validate() const;
  };

  struct TrainProgress {
    int iteration;  // 0-based, counting completedIterations
    float trainingLoss;
    double iterationsPerSecond;
    double tokensPerSecond;
  };
  struct ValidationProgress {
    int iteration;
    float validationLoss;
    double validationTime;  // seconds
  };
  struct SaveProgress {
    int iteration;
    std::filesystem::path url;
  };
  using Progress = std::variant<TrainProgress, ValidationProgress, SaveProgress>;
  enum class ProgressDisposition { stop, more };
  using ProgressCallback = std::function<ProgressDisposition(const Progress&)>;

  // The standard loss of a causal text model over a batch: cross-entropy of the logits against
  // the targets, averaged over the positions t < length of each row. Lengths are full token
  // counts, so a text shorter than its batch's longest also counts the one padding target just
  // past its end.
  static std::pair<mlx::core::array, mlx::core::array> loss(LanguageModel& model,
                                                            const mlx::core::array& inputs,
                                                            const mlx::core::array& targets,
                                                            const mlx::core::array& lengths);

  // The token-weighted mean loss over the data set in file order (the first batchCount batches;
  // 0: all), in evaluation mode; the model's training flag is restored. NaN when no token
  // counted.
  static float evaluate(LanguageModel& model, const std::vector<std::string>& dataset,
                        const LossFunction& loss, std::shared_ptr<const Tokenizer> tokenizer,
                        int batchSize, int batchCount);

  // Runs iterations completedIterations ..< iterations: each a step on a shuffled training
  // batch, then a report, a validation and a save when their cadences fall on it, each handed
  // to `progress`, whose stop ends the run. A failed save ends the run with its error. The
  // model's training flag is restored on every exit. Throws LoRATrainingError for invalid
  // parameters or an empty training set.
  static void train(LanguageModel& model, const std::vector<std::string>& train,
                    const std::vector<std::string>& validate, nn::Optimizer& optimizer,
                    const LossFunction& loss, std::shared_ptr<const Tokenizer> tokenizer,
                    const Parameters& parameters, const ProgressCallback& progress);

  // The model's trainable parameters by dotted name, as a safetensors file, written under a
  // temporary name and renamed into place: an interrupted save leaves the previous file whole.
  static void saveLoRAWeights(const LanguageModel& model, const std::filesystem::path& url);
  // Reads such a file back; ModuleError::unhandledKeys when a tensor names no parameter,
  // mismatchedShape when one has another shape (a file of another rank).
  static void loadLoRAWeights(LanguageModel& model, const std::filesystem::path& url);

  // "Iteration 10: training loss 2.5, iterations/sec 3.25, Tokens/sec 812.5",
  // "Iteration 1: validation loss 2.75, validation time 0.5s",
  // "Iteration 100: saved weights to /a%20b/adapters.safetensors".
  static std::string description(const Progress& progress);
};

}  // namespace corlith
