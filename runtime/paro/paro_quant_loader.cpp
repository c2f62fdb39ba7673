/*
 * Recognises a rotation-quantized checkpoint from its config.json and turns the folder into a
 * ready model container. The loader lifts the nested text configuration, creates the model from
 * it, then takes weights either from a prepared checkpoint or from the source files after
 * conversion. Those weights pass through the model's own renaming and are installed in a fixed
 * order: patch, quantize, load, derive rotation state, quantize input and output layers, evaluate.
 * Freshly converted weights are also handed to a background writer. One phase clock is passed
 * through these steps and its record is logged at the end.
 */
#include "runtime/paro/paro_quant_loader.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/io/bounded_file.h"
#include "platform/json/json.h"
#include "runtime/input/chat_conventions.h"
#include "runtime/input/chat_conventions_registry.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/base_configuration.h"
#include "runtime/loading/generation_config_file.h"
#include "runtime/loading/inference_state.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/load.h"
#include "runtime/loading/model_context.h"
#include "runtime/nn/precision.h"
#include "runtime/nn/quantize.h"
#include "runtime/paro/autoawq_conversion.h"
#include "runtime/paro/pairwise_rotation.h"
#include "runtime/paro/paro_log.h"
#include "runtime/paro/paro_quant_error.h"
#include "runtime/paro/prepared_checkpoint.h"
#include "runtime/paro/rotation_patching.h"
#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_format_inference.h"

namespace corlith::paro {

namespace fs = std::filesystem;
namespace mx = mlx::core;

namespace {

constexpr const char* kSupportedArchitectures[] = {"Qwen3_5ForConditionalGeneration",
                                                   "Qwen3_5MoeForConditionalGeneration"};

// An empty result from the bounded read becomes an exception here, so callers get text or a throw
// and need no check of their own.
std::string readFile(const fs::path& path) {
  auto text = io::readBoundedFile(path, io::kMaxTextFileBytes);
  if (!text)
    throw fs::filesystem_error("The file couldn't be opened", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  return std::move(*text);
}

// The format must take exactly one double. Output is cut at 47 characters plus the terminator,
// never written past the buffer.
std::string fixed(double value, const char* format) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The phase record: each entry the seconds since the previous mark.
class PhaseClock {
 public:
  using Clock = std::chrono::steady_clock;
  // mark_ copies start_ instead of reading the clock again, so the first phase is counted from the
  // same instant as the total. This relies on start_ being declared before mark_.
  PhaseClock() : start_(Clock::now()), mark_(start_) {}
  // Closes the stretch since the previous mark under this name, so it is called after the work it
  // names. Calls made 2.0 s and 2.5 s after the start record 2.00 and 0.50. Work between two calls
  // falls to the later one, whatever its name says.
  void phase(const std::string& name) {
    auto now = Clock::now();
    phases_.emplace_back(name, std::chrono::duration<double>(now - mark_).count());
    mark_ = now;
  }
  std::string line() const {
    std::string joined;
    for (const auto& [name, seconds] : phases_) {
      if (!joined.empty()) joined += " ";
      joined += name + "=" + fixed(seconds, "%.2f") + "s";
    }
    // Measured up to this call and not summed from the phases, so time after the last mark shows
    // up in the total only.
    const double total = std::chrono::duration<double>(Clock::now() - start_).count();
    return "ParoQuant load phases: " + joined + " total=" + fixed(total, "%.2f") + "s";
  }

 private:
  Clock::time_point start_, mark_;
  std::vector<std::pair<std::string, double>> phases_;
};

// Tries the conventions' format for this name and model type first. A raw value that
// toolCallFormatFromRawValue doesn't recognise is not an error: the search goes on. The model's
// own format is then only passed along as an input, and resolveToolCallFormat decides between it
// and the folder.
std::optional<ToolCallFormat> resolveFormat(const ChatConventionsRegistry& conventions,
                                            const std::string& name, const std::string& modelType,
                                            const fs::path& directory, const LanguageModel& model) {
  if (auto named = conventions.toolCallFormat(name, modelType))
    if (auto format = toolCallFormatFromRawValue(*named)) return format;
  std::optional<ToolCallFormat> own;
  if (auto* provider = dynamic_cast<const ChatConventionsProviding*>(&model))
    if (auto raw = provider->toolCallFormat()) own = toolCallFormatFromRawValue(*raw);
  return resolveToolCallFormat(directory, own);
}

}  // namespace

// Answers false for malformed JSON and for a missing or wrongly typed field, so it can be used to
// probe any config text. The quantization method must match exactly, and at least one listed
// architecture must be supported.
bool isSupportedParoQuantModel(const fs::path& directory, const std::string& configData) {
  (void)directory;
  JSONValue root;
  try {
    root = parseJSON(configData);
  } catch (const std::exception&) {
    return false;
  }
  if (!root.isObject()) return false;
  auto* quantization = root.find("quantization_config");
  if (!quantization || !quantization->isObject()) return false;
  auto* method = quantization->find("quant_method");
  if (!method || !method->isString() || method->asString() != "paroquant") return false;
  auto* architectures = root.find("architectures");
  if (!architectures || !architectures->isArray()) return false;
  // The whole list is checked before any name is compared. A supported name followed by the number
  // 7 is therefore refused, where a single loop would have returned true at the name. It also
  // means asString below meets strings only.
  for (const auto& entry : architectures->asArray()) {
    if (!entry.isString()) return false;  // not an array of strings: no architectures
  }
  for (const auto& entry : architectures->asArray())
    for (const char* supported : kSupportedArchitectures)
      if (entry.asString() == supported) return true;
  return false;
}

// A folder without a readable config.json is simply not such a model: both an empty read and an
// exception give false.
bool isParoQuantModel(const fs::path& directory) {
  try {
    auto text = io::readBoundedFile(directory / "config.json", io::kMaxTextFileBytes);
    return text && isSupportedParoQuantModel(directory, *text);
  } catch (const std::exception&) {
    return false;
  }
}

// Returns nothing only when the JSON or its quantization_config object is unusable. A field that
// is absent, not an integer or outside 32 bits leaves the default of ParoQuantConfig in place,
// without a report.
std::optional<ParoQuantConfig> readParoQuantConfig(const std::string& configData) {
  JSONValue root;
  try {
    root = parseJSON(configData);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!root.isObject()) return std::nullopt;
  auto* q = root.find("quantization_config");
  if (!q || !q->isObject()) return std::nullopt;
  ParoQuantConfig config;
  auto integer = [&](const char* key, int& slot) {
    auto* v = q->find(key);
    // The range is tested before the cast, which would otherwise change the value: 3000000000 is
    // above INT32_MAX, so the slot keeps its default.
    if (v && v->isInt() && v->asInt() >= INT32_MIN && v->asInt() <= INT32_MAX)
      slot = static_cast<int>(v->asInt());
  };
  integer("bits", config.bits);
  integer("group_size", config.groupSize);
  integer("krot", config.krot);
  return config;
}

// Copies the text_config entries over the top level, where they win over entries of the same name,
// except for model_type. An outer model_type "a" with an inner model_type "b" and hidden_size 8
// gives model_type "a" and hidden_size 8. Without an outer model_type the inner one stays. Other
// outer keys, such as quantization_config, survive unless the inner object has them too.
JSONObject flattenParoQuantTextConfig(JSONObject object) {
  auto* text = object.find("text_config");
  if (!text || !text->isObject()) return object;
  std::optional<JSONValue> modelType;
  // Taken by value before the merge, because the loop below may overwrite the entry that t points
  // to.
  if (auto* t = object.find("model_type")) modelType = *t;
  // A copy is needed: text points into object, which the loop modifies while it reads these
  // entries.
  const JSONObject inner = text->asObject();
  for (const auto& [key, value] : inner) object.set(key, value);
  if (modelType) object.set("model_type", *modelType);
  return object;
}

// Scales alone mark a layer stored already quantized. With "a.scales" and "a.theta" both present
// the layer is a rotated one and the answer is false, which keeps it out of the plain quantization
// pass in installWeights.
bool isCheckpointQuantizedLayer(const std::string& path, const nn::WeightMap& weights) {
  return weights.count(path + ".scales") && !weights.count(path + ".theta");
}

ParoQuantInputProcessor::ParoQuantInputProcessor(
    std::shared_ptr<const Tokenizer> tokenizer, ModelConfiguration configuration,
    std::shared_ptr<const MessageGenerator> messageGenerator)
    : tokenizer_(std::move(tokenizer)),
      configuration_(std::move(configuration)),
      messageGenerator_(std::move(messageGenerator)) {}

// Uses the tokenizer's chat template and, if that throws, falls back to the bare message texts
// joined by blank lines. The fallback drops roles, tools and the additional context, and skips
// messages whose content is not a string.
LMInput ParoQuantInputProcessor::prepare(const UserInput& input) const {
  auto messages = messageGenerator_->generate(input);
  std::vector<int> tokens;
  try {
    tokens = tokenizer_->applyChatTemplate(messages, input.tools, input.additionalContext);
  } catch (const std::exception&) {
    std::string prompt;
    bool first = true;
    for (const auto& m : messages) {
      const JSONValue* content = m.find("content");
      if (!content || !content->isString()) continue;
      // The flag, not an empty prompt, decides on the separator, so an empty first message still
      // counts: "" and "hi" give a blank line and then "hi".
      if (!first) prompt += "\n\n";
      prompt += content->asString();
      first = false;
    }
    tokens = tokenizer_->encode(prompt, true);
  }
  // One-dimensional, with one int32 per token and no batch axis. The array copies the tokens, so
  // the local vector may go away.
  return LMInput(mx::array(tokens.data(), {static_cast<int>(tokens.size())}, mx::int32));
}

std::shared_ptr<ModelContainer> loadParoQuantModel(const fs::path& directory,
                                                   const ModelTypeRegistry& registry,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   std::optional<ToolCallFormat> toolCallFormat) {
  return loadParoQuantModel(directory, registry, tokenizerLoader, toolCallFormat,
                            ChatConventionsRegistry::shared());
}

namespace {

// The container's configuration: end-of-sequence ids and stop strings (generation_config.json's
// when it has them), the tool-call format (the caller's, else the conventions', else the folder's
// with the model's own) and the reasoning settings.
ModelConfiguration modelConfiguration(const fs::path& directory, const BaseConfiguration& base,
                                      const LanguageModel& model,
                                      std::optional<ToolCallFormat> toolCallFormat,
                                      const ChatConventionsRegistry& conventions) {
  ModelSettings settings;
  // Ids from the base configuration are the starting point. Those in generation_config.json
  // replace the set as a whole and are not merged into it.
  settings.eosTokenIds = base.effectiveEOSTokenIds();
  if (auto generation = GenerationConfigFile::load(directory)) {
    settings.stopStrings = generation->stopStrings;
    if (generation->eosTokenIds)
      settings.eosTokenIds = std::set<int64_t>(generation->eosTokenIds->values().begin(),
                                               generation->eosTokenIds->values().end());
  }
  settings.toolCallFormat = toolCallFormat;
  // Built before the tool-call format is resolved, because the conventions are looked up by the
  // name this object yields.
  auto configuration = ModelConfiguration::directory(directory, std::nullopt, settings);
  const std::string name = configuration.name();
  if (!toolCallFormat)
    configuration.toolCallFormat =
        resolveFormat(conventions, name, base.modelType, directory, model);
  configuration.reasoningConfig = conventions.reasoningConfig(name, base.modelType);
  // The model's own reasoning settings are asked for only when the conventions have none.
  if (!configuration.reasoningConfig)
    if (auto* provider = dynamic_cast<const ChatConventionsProviding*>(&model))
      configuration.reasoningConfig = provider->reasoningConfig();
  return configuration;
}

struct CheckpointWeights {
  nn::WeightMap weights;
  bool converted = false;  // read from the source files, not the prepared checkpoint
};

// The prepared checkpoint when current, else the source files converted to the MLX layout.
CheckpointWeights readCheckpointWeights(const fs::path& directory,
                                        const ParoQuantPreparedCheckpoint::Manifest& manifest,
                                        const ParoQuantConfig& config, PhaseClock& clock) {
  const auto& logger = paroLogger();
  // The prepared checkpoint was saved after all the conversion passes below, so this path skips
  // them and returns at once.
  if (auto prepared = ParoQuantPreparedCheckpoint::load(directory, manifest)) {
    logger.info("Loaded " + std::to_string(prepared->size()) +
                " weight keys from the Prepared Checkpoint");
    clock.phase("preparedLoad");
    return {std::move(*prepared), false};
  }
  auto weights = loadWeightArrays(ParoQuantPreparedCheckpoint::sourceURLs(directory)).weights;
  logger.info("Loaded " + std::to_string(weights.size()) + " weight keys from safetensors");
  clock.phase("rawLoad");
  bool awq = false;
  // A single key ending in ".qweight" is enough to send the whole map through the conversion.
  for (const auto& [key, value] : weights) awq = awq || key.ends_with(".qweight");
  if (awq) {
    convertAutoAWQ(weights, config.groupSize);
    logger.info("Converted AutoAWQ weights to MLX format");
  }
  clock.phase("convertGraph");
  // These passes run for every source checkpoint, converted from AutoAWQ or not, and their result
  // is what gets saved as the prepared checkpoint.
  splitFusedMambaProjections(weights);
  stackMoEExpertWeights(weights);
  remapSharedMoERotations(weights);
  clock.phase("moePasses");
  return {std::move(weights), true};
}

// Rotated layers in, checkpoint-quantized layers quantized, parameters loaded, rotation state
// derived, input and output layers quantized, everything evaluated.
void installWeights(LanguageModel& model, const nn::WeightMap& weights,
                    const ParoQuantConfig& config, PhaseClock& clock) {
  // Layers are replaced before any weight is loaded, so that the update below finds the parameters
  // the checkpoint has tensors for.
  patchMoESwitchGLULayers(model, weights, config.groupSize);
  patchRotationLayers(model, weights, config.bits, config.groupSize);
  clock.phase("patch");

  const nn::QuantizationSpec grid{config.groupSize, config.bits, "affine"};
  nn::quantize(
      model,
      [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        // The weight map, not the module type, selects the layers here. Returning nothing leaves a
        // module as it is.
        if (isCheckpointQuantizedLayer(path, weights)) return grid;
        return std::nullopt;
      });
  clock.phase("quantize");

  nn::UpdateVerification verify;
  // Checkpoint tensors that match no parameter are tolerated, but a parameter left unset or a
  // tensor of the wrong shape must stop the load, since the model would otherwise run on its
  // initial values.
  verify.noUnusedKeys = false;
  verify.allModelKeysSet = true;
  verify.shapeMismatch = true;
  model.update(weights, verify);
  // Computation runs in float32 on the CPU (half-precision parameters are cast once here).
  nn::upcastHalfPrecisionParameters(model);
  clock.phase("update");

  // Must follow the update, as the state is computed from the loaded parameters; a
  // PairwiseRotation that is never prepared keeps its identity placeholder. The arrays of all
  // modules are gathered first and evaluated together.
  std::vector<mx::array> derived;
  for (auto& [path, module] : rotationLeafModules(model))
    if (auto* preparing = dynamic_cast<RotationStatePreparing*>(module.get()))
      for (auto& a : preparing->prepareDerivedRotationState()) derived.push_back(std::move(a));
  mx::eval(derived);
  clock.phase("rotState");

  // These layers come after the update because they are quantized here from the weights just
  // loaded. Quantizing them earlier would make the update demand quantized tensors for them.
  nn::quantize(
      model,
      [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        if (path.ends_with("embed_tokens") || path.ends_with("lm_head")) return grid;
        return std::nullopt;
      });
  clock.phase("quantizeIO");

  materializeModelForInference(model);
  clock.phase("eval");
}

}  // namespace

// Errors in the configuration surface before any weight is read. The order matters further down as
// well: the converted weights are copied before the model renames them, and the background write
// starts only once the model is installed.
std::shared_ptr<ModelContainer> loadParoQuantModel(const fs::path& directory,
                                                   const ModelTypeRegistry& registry,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   std::optional<ToolCallFormat> toolCallFormat,
                                                   const ChatConventionsRegistry& conventions) {
  PhaseClock clock;
  const auto& logger = paroLogger();

  // Detection, the lifted text configuration, the quantization record.
  std::string bytes = readFile(directory / "config.json");
  if (!isSupportedParoQuantModel(directory, bytes)) throw ParoQuantError::unsupportedModel();
  JSONValue root = parseJSON(bytes);
  if (!root.isObject()) throw ParoQuantError::missingConfig();
  // From here on bytes holds the flattened text, so the base configuration, the quantization
  // record and the model factory all read the same top-level fields.
  if (root.asObject().contains("text_config"))
    bytes = writeJSON(JSONValue(flattenParoQuantTextConfig(root.asObject())));
  const auto base = BaseConfiguration::decode(parseJSON(bytes));
  const auto config = readParoQuantConfig(bytes);
  if (!config) throw ParoQuantError::missingConfig();
  logger.info("ParoQuant config: bits=" + std::to_string(config->bits) + ", groupSize=" +
              std::to_string(config->groupSize) + ", krot=" + std::to_string(config->krot));

  std::shared_ptr<LanguageModel> model = registry.createModel(bytes, base.modelType);
  clock.phase("createModel");
  const auto configuration =
      modelConfiguration(directory, base, *model, toolCallFormat, conventions);

  // Taken once, before the weights are read: the same manifest decides whether the prepared
  // checkpoint is current and later labels the one written.
  const auto manifest = ParoQuantPreparedCheckpoint::currentManifest(directory);
  auto checkpoint = readCheckpointWeights(directory, manifest, *config, clock);
  nn::WeightMap
      convertedWeights;  // what the prepared checkpoint stores: before the model's renames
  // Copying the map shares the array data and does not duplicate it. It has to happen before the
  // next statement moves the weights away.
  if (checkpoint.converted) convertedWeights = checkpoint.weights;
  const auto weights = model->sanitize(std::move(checkpoint.weights));
  clock.phase("sanitize");
  installWeights(*model, weights, *config, clock);
  logger.info("ParoQuant model loaded and evaluated");
  logger.warning(clock.line());

  if (checkpoint.converted) {
    // The writer runs on a thread of its own, which may only read evaluated arrays.
    std::vector<mx::array> pending;
    pending.reserve(convertedWeights.size());
    // Copies of an array share one underlying node, so evaluating these also evaluates the entries
    // of the map handed to the writer.
    for (auto& [key, value] : convertedWeights) pending.push_back(value);
    mx::eval(pending);
    startPreparedCheckpointWrite(std::move(convertedWeights), manifest, directory);
  }

  std::shared_ptr<const Tokenizer> tokenizer = tokenizerLoader.load(directory);
  auto processor = std::make_shared<ParoQuantInputProcessor>(
      tokenizer, configuration, std::make_shared<DefaultMessageGenerator>());
  // Switches the model out of training mode before the container takes it.
  model->train(false);
  return std::make_shared<ModelContainer>(ModelContext(configuration, model, processor, tokenizer));
}

}  // namespace corlith::paro
