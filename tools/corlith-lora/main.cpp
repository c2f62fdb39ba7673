// corlith-lora: fine-tunes a text-model folder on a data folder with LoRA or DoRA adapters and
// writes an adapter folder (adapter_config.json, adapters.safetensors) that the adapter
// registry loads. Exit status: 0 trained, 1 training failed, 2 the command line is wrong.
#include <mlx/memory.h>
#include <mlx/random.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/tokenizer_folder_loader.h"
#include "models/llm_model_factory.h"
#include "platform/error/error.h"
#include "platform/log/log.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/adapters/lora_data.h"
#include "runtime/adapters/lora_memory_estimate.h"
#include "runtime/adapters/lora_train.h"
#include "runtime/generation/device_memory.h"
#include "runtime/loading/language_model.h"
#include "runtime/nn/optimizers.h"
#include "tools/command_line.h"

namespace {

using namespace corlith;

constexpr const char* kHelp =
    R"(usage: corlith-lora [options] <model-folder> <data-folder> <adapter-folder>

Fine-tunes the text model of <model-folder> with LoRA (or DoRA) adapters on the texts of
<data-folder> and writes <adapter-folder>: adapter_config.json and adapters.safetensors, saved
every --save-every iterations and at the end. The data folder holds train.jsonl (one JSON
object per line with a "text" string) or train.txt (one text per line), and optionally valid
and test sets of the same forms (without a valid set, validation uses the training texts).

adapter options:
  --fine-tune-type TYPE   lora (default) or dora
  --rank N                rank of the adapter factors (default 8)
  --scale F               factor on the adapter's contribution (default 20)
  --dropout F             dropout on the adapter input while training, in [0, 1) (default 0)
  --num-layers N          adapt the last N transformer layers (default 16)
  --keys A,B,...          layer-relative paths to adapt, e.g. self_attn.q_proj,self_attn.v_proj
                          (default: every linear layer of a transformer layer)

training options:
  --iterations N          the iteration training ends at, counting the completed ones of a
                          resumed run (default 1000)
  --batch-size N          texts per batch (default 4)
  --optimizer NAME        adam (default), adamw or sgd
  --learning-rate F       (default 1e-5)
  --steps-per-report N    a training report every N iterations (default 10)
  --steps-per-eval N      a validation every N iterations (default 100)
  --validation-batches N  batches per validation, 0 for all (default 10)
  --save-every N          save the adapter weights every N iterations (default 100)
  --resume                start from the adapters.safetensors already in <adapter-folder>;
                          the folder's files are replaced only by this run's saves
  --completed-iterations N  iterations done in the run being resumed (default 0); must be
                          below --iterations: --completed-iterations 50 --iterations 70
                          trains 20 more, and a run that would train nothing is refused
  --memory-limit SIZE     refuse a run estimated to need more memory than SIZE (bytes, or
                          with K, M, G or T: 8G); default: the machine's memory. The estimate
                          (adapters with their gradients and optimizer state, the activations
                          of a batch of the longest texts) is made before training starts
  --test                  report the loss on the test set after training
  --seed N                seed of the adapter initialisation and dropout
  -h, --help              this text

Every file is written under a temporary name and renamed into place, so an interrupted save
leaves the previous complete file.

exit status: 0 trained, 1 training failed (message on standard error), 2 usage error.
)";

using tools::UsageError;

int parseInt(std::string_view option, std::string_view text) {
  return tools::parseNumber<int>(option, text);
}
float parseFloat(std::string_view option, std::string_view text) {
  return tools::parseNumber<float>(option, text);
}

// Bytes, or a number with a binary K, M, G or T suffix.
double parseSize(std::string_view option, std::string_view text) {
  // Kept as a double because it multiplies a double below; 1 means the text is a plain byte count.
  double unit = 1;
  if (!text.empty()) {
    const std::string_view suffixes = "KMGT";
    // Suffixes are capitals only. With "8g" the letter stays in the text and parseNumber refuses
    // it.
    if (auto at = suffixes.find(text.back()); at != std::string_view::npos) {
      // The place in "KMGT" gives the power: G is at 2, so the shift is 10 * 3 = 30 and "8G" means
      // 8 * 1073741824 = 8589934592 bytes.
      unit = static_cast<double>(uint64_t(1) << (10 * (at + 1)));
      text.remove_suffix(1);
    }
  }
  // Reading an unsigned integer refuses signs and fractions. Multiplying as doubles means a huge
  // count with a T suffix can't wrap around, at the cost of exactness above 2^53.
  return static_cast<double>(tools::parseNumber<uint64_t>(option, text)) * unit;
}

// Splits at commas and drops empty items: "a,,b," gives a and b, and empty text gives an empty
// list. Spaces are kept as part of an item.
std::vector<std::string> parseList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // The end of the text stands in for a missing comma, so the last item takes the same path as
    // the others; start then moves beyond the size and ends the loop.
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The parsed run settings. configuration and training are the library's own records, so what the
// command line leaves out keeps the library's defaults, which the help text has to match.
struct CommandLine {
  bool help = false;
  std::vector<std::string> positional;
  LoRAConfiguration configuration;
  LoRATrain::Parameters training;
  std::string optimizer = "adam";
  float learningRate = 1e-5f;
  bool resume = false;
  bool test = false;
  // When empty, run() doesn't seed the random generator.
  std::optional<uint64_t> seed;
  // In bytes; when empty, requireFits() falls back on the recommended working set of the device.
  std::optional<double> memoryLimit;
};

// Reads the words into the library's records, then checks them together once the loop is over,
// because some rules join two options. It runs outside the try block of main(), so bad settings
// must leave as UsageError, the type parseCommandLine catches.
CommandLine parse(int argc, char** argv) {
  CommandLine c;
  // A reference into c, so writes through p land in the returned configuration.
  auto& p = c.configuration.loraParameters;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Steps the loop index over the value it returns; a branch must call it once and no more, or
    // it would swallow the next option.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      c.help = true;
    } else if (arg == "--fine-tune-type") {
      auto type = value();
      if (type == "lora")
        c.configuration.fineTuneType = LoRAConfiguration::FineTuneType::lora;
      else if (type == "dora")
        c.configuration.fineTuneType = LoRAConfiguration::FineTuneType::dora;
      else
        throw UsageError{"unknown --fine-tune-type '" + std::string(type) + "' (lora, dora)"};
    } else if (arg == "--rank") {
      p.rank = parseInt(arg, value());
    } else if (arg == "--scale") {
      p.scale = parseFloat(arg, value());
    } else if (arg == "--dropout") {
      p.dropout = parseFloat(arg, value());
    } else if (arg == "--num-layers") {
      c.configuration.numLayers = parseInt(arg, value());
    } else if (arg == "--keys") {
      p.keys = parseList(value());
    } else if (arg == "--iterations") {
      c.training.iterations = parseInt(arg, value());
    } else if (arg == "--batch-size") {
      c.training.batchSize = parseInt(arg, value());
    } else if (arg == "--optimizer") {
      c.optimizer = std::string(value());
      // Names are settled here, so makeOptimizer() can take whatever is neither sgd nor adamw as
      // adam. A new optimizer has to be added in both places, and in the state count of
      // requireFits().
      if (c.optimizer != "adam" && c.optimizer != "adamw" && c.optimizer != "sgd")
        throw UsageError{"unknown --optimizer '" + c.optimizer + "' (adam, adamw, sgd)"};
    } else if (arg == "--learning-rate") {
      c.learningRate = parseFloat(arg, value());
    } else if (arg == "--steps-per-report") {
      c.training.stepsPerReport = parseInt(arg, value());
    } else if (arg == "--steps-per-eval") {
      c.training.stepsPerEval = parseInt(arg, value());
    } else if (arg == "--validation-batches") {
      c.training.validationBatches = parseInt(arg, value());
    } else if (arg == "--save-every") {
      c.training.saveEvery = parseInt(arg, value());
    } else if (arg == "--resume") {
      c.resume = true;
    } else if (arg == "--completed-iterations") {
      c.training.completedIterations = parseInt(arg, value());
    } else if (arg == "--memory-limit") {
      c.memoryLimit = parseSize(arg, value());
    } else if (arg == "--test") {
      c.test = true;
    } else if (arg == "--seed") {
      c.seed = static_cast<uint64_t>(parseInt(arg, value()));
    } else if (arg.starts_with("-") && arg != "-") {
      throw UsageError{"unknown option '" + std::string(arg) + "'"};
    } else {
      c.positional.emplace_back(arg);
    }
  }
  // Help skips all the checks, as the folders may be missing.
  if (c.help) return c;
  if (c.positional.size() != 3)
    throw UsageError{"expected a model folder, a data folder and an adapter folder"};
  // The same checks the library makes, reported before the model is loaded.
  if (p.rank < 1) throw UsageError{"--rank must be at least 1"};
  // Written as a negated range so that "nan", which parses as a float, is refused too: its
  // comparisons are false.
  if (!(p.dropout >= 0 && p.dropout < 1)) throw UsageError{"--dropout must be in the range [0, 1)"};
  if (c.configuration.numLayers < 0) throw UsageError{"--num-layers must not be negative"};
  // The library reports bad settings with its own Error. Turning it into a UsageError gives exit
  // status 2, as for the other option mistakes. The weights path is filled in first, so validate()
  // sees the finished record.
  try {
    c.training.adapterURL = std::filesystem::path(c.positional[2]) / kAdapterWeightsFile;
    c.training.validate();
  } catch (const Error& e) {
    throw UsageError{e.message()};
  }
  if (c.training.validationBatches < 0)
    throw UsageError{"--validation-batches must not be negative"};
  // Equal counts are refused as well: 70 completed of 70 leaves nothing to do.
  if (c.training.completedIterations >= c.training.iterations)
    throw UsageError{"--completed-iterations " + std::to_string(c.training.completedIterations) +
                     " leaves nothing to train: --iterations " +
                     std::to_string(c.training.iterations) +
                     " is the iteration training ends at, so it must be larger"};
  return c;
}

// The caller owns the result and must keep it alive through training. Adam is the fall-through,
// which relies on parse() having refused unknown names.
std::unique_ptr<nn::Optimizer> makeOptimizer(const CommandLine& c) {
  if (c.optimizer == "sgd") return std::make_unique<nn::SGD>(c.learningRate);
  if (c.optimizer == "adamw") return std::make_unique<nn::AdamW>(c.learningRate);
  return std::make_unique<nn::Adam>(c.learningRate);
}

// Loads a set that may be absent. An empty result means the file wasn't found.
std::optional<std::vector<std::string>> optionalSet(const std::filesystem::path& folder,
                                                    const std::string& name) {
  try {
    return loadLoRAData(folder, name);
  } catch (const LoRADataError& e) {
    // Other data errors go on to the caller, so a valid set that exists but can't be read stops
    // the run instead of being quietly replaced by the training texts.
    if (e.caseName() != "fileNotFound") throw;
    return std::nullopt;
  }
}

// Refuses, before the adapters are built, a run whose estimated memory exceeds the limit less
// what the loaded model already takes.
void requireFits(const CommandLine& c, LanguageModel& model, const Tokenizer& tokenizer,
                 const std::vector<std::string>& train, const std::vector<std::string>& valid,
                 const std::optional<std::vector<std::string>>& test) {
  // The estimate is made from the worst case: full batches of the longest text, measured in tokens
  // with the model's own tokenizer.
  LoRATrainingShape shape;
  shape.batchSize = c.training.batchSize;
  shape.training = longestText(train, tokenizer, "training");
  shape.evaluation = longestText(valid, tokenizer, "validation");
  // Validation and test share one evaluation figure, the longer of the two: with 300 tokens in
  // validation and 500 in test it becomes 500. Without --test the test set plays no part.
  if (test)
    if (auto t = longestText(*test, tokenizer, "test"); t.tokens > shape.evaluation.tokens)
      shape.evaluation = t;
  // Adam and AdamW keep two moment arrays for each trained parameter; plain SGD is counted with
  // none.
  shape.optimizerStateCopies = c.optimizer == "sgd" ? 0 : 2;
  const double limit = c.memoryLimit.value_or(static_cast<double>(recommendedWorkingSetBytes()));
  // Memory already active counts against the limit: with --memory-limit 8G and 5G in use, training
  // may need at most 3G. This is why the check must come after the model is loaded.
  const double inUse = static_cast<double>(mlx::core::get_active_memory());
  requireLoRATrainingFits(estimateLoRATrainingMemory(model, c.configuration, shape), limit - inUse);
}

// Runs the whole job in a fixed order: data, model, memory check, adapters, training, final save,
// test. Failures leave as exceptions for main() to report.
int run(const CommandLine& c) {
  const std::filesystem::path modelFolder = c.positional[0], dataFolder = c.positional[1],
                              adapterFolder = c.positional[2];
  // All data is read before the model, so a missing or broken set fails without waiting for the
  // load.
  auto train = loadLoRAData(dataFolder, "train");
  auto valid = optionalSet(dataFolder, "valid");
  if (!valid)
    std::cerr
        << "corlith-lora: no valid set in the data folder; validating on the training texts\n";
  std::optional<std::vector<std::string>> test;
  // A test set that was asked for is required, so unlike the valid set its absence is an error,
  // and it shows before training, not after it.
  if (c.test) test = loadLoRAData(dataFolder, "test");

  std::cerr << "corlith-lora: loading " << modelFolder.string() << "\n";
  // The context holds the model and tokenizer used from here on; the reference below is valid as
  // long as it lives.
  auto context = LLMModelFactory::shared()->load(modelFolder, bridge::TokenizerFolderLoader());
  auto& model = *context.model;
  // Seeded before the adapters are made, since their starting values draw on the random generator.
  // Seeding later would leave those values outside the control of --seed.
  if (c.seed) mlx::core::random::seed(*c.seed);
  // Validation falls back on the training texts here exactly as in the training call below; the
  // two must agree or the estimate would measure the wrong texts.
  requireFits(c, model, *context.tokenizer, train, valid ? *valid : train, test);
  // The returned container isn't kept: training and saving work on the adapters now inside the
  // model.
  LoRAContainer::from(model, c.configuration);
  // Saved weights can be loaded once the adapted layers exist to receive them, and they then
  // replace the fresh starting values.
  if (c.resume) LoRATrain::loadLoRAWeights(model, adapterFolder / kAdapterWeightsFile);

  // Counted after the adapters are in place, so the figure describes what this run trains, in
  // single numbers and not in arrays.
  size_t trainable = 0;
  for (auto& [_, a] : model.trainableParameters()) trainable += a.size();
  std::cerr << "corlith-lora: " << train.size() << " training texts, " << trainable
            << " trainable parameters\n";

  // The configuration goes out first, so every periodic save leaves a loadable folder; a
  // resumed folder already is one, and keeps its files until this run saves.
  auto current = [&] {
    // Collects the weights anew on each call, so the first save holds the starting adapters and
    // the last one the trained ones.
    nn::WeightMap weights;
    for (auto& [name, a] : model.trainableParameters()) weights.insert_or_assign(name, a);
    return LoRAContainer(c.configuration, weights);
  };
  if (!c.resume) current().write(adapterFolder);

  auto optimizer = makeOptimizer(c);
  LoRATrain::train(model, train, valid ? *valid : train, *optimizer, LoRATrain::loss,
                   context.tokenizer, c.training, [](const LoRATrain::Progress& progress) {
                     // endl flushes each report, so progress shows at once even when the output
                     // goes to a pipe or file.
                     std::cout << LoRATrain::description(progress) << std::endl;
                     // The callback just reports; it doesn't ask the trainer to stop early.
                     return LoRATrain::ProgressDisposition::more;
                   });
  // Writes the configuration together with the final weights. The periodic saves go to the weights
  // file in this same folder, and for a resumed run this is where run() itself first writes the
  // folder.
  current().write(adapterFolder);
  std::cout << "Saved adapter folder " << adapterFolder.string() << std::endl;

  // Comes after the final save, so a failure in the test leaves the trained adapter on disk.
  if (test) {
    float loss = LoRATrain::evaluate(model, *test, LoRATrain::loss, context.tokenizer,
                                     c.training.batchSize, 0);
    std::cout << "Test loss " << loss << std::endl;
  }
  return 0;
}

}  // namespace

// Usage errors and help are answered before the try block; what fails later gives status 1 with
// the message on standard error.
int main(int argc, char** argv) {
  CommandLine command;
  if (auto status = tools::parseCommandLine("corlith-lora", kHelp, parse, argc, argv, command))
    return *status;
  // The long-text warning and other notices go to standard error with the tool's own lines.
  log::setNoticeSink([](std::string_view text) { std::cerr << "corlith-lora: " << text << "\n"; });
  try {
    return run(command);
  } catch (const std::exception& e) {
    std::cerr << "corlith-lora: " << e.what() << "\n";
    return 1;
  }
}
