#include "runtime/loading/convert/model_conversion.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include "platform/error/error.h"
#include "platform/io/durable_write.h"
#include "platform/tokenizer/folder_tokenizer.h"
#include "platform/unicode/unicode.h"
#include "runtime/loading/convert/model_conversion_checks.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/convert/model_conversion_quantization.h"
#include "runtime/loading/convert/model_conversion_recipe.h"
#include "runtime/loading/convert/model_conversion_writing.h"
#include "runtime/loading/load.h"
#include "runtime/loading/weight_file_selection.h"
#include "runtime/nn/embedding.h"

namespace corlith {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kSidecarExtensions = {"json",  "jsonl",    "jinja", "txt",
                                                     "model", "tiktoken", "py"};

void copySidecars(const fs::path& from, const fs::path& to, bool copiesConfig) {
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path& path = entry.path();
    std::string written = path.filename().string();
    if (written.starts_with(".")) continue;
    if (entry.is_directory()) continue;
    std::string name = unicode::asciiLowercase(written);
    if (!copiesConfig && name == "config.json") continue;
    if (name.ends_with(".safetensors.index.json")) continue;
    if (path.extension() == ".safetensors") continue;
    std::string extension = unicode::asciiLowercase(path.extension().string());
    if (extension.empty()) continue;
    bool sidecar = false;
    for (const auto& e : kSidecarExtensions) sidecar |= extension == "." + e;
    if (!sidecar) continue;
    fs::path target = to / written;
    fs::remove(target);
    fs::copy_file(path, target);
  }
}

fs::path standardized(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

// The output path without a trailing separator, so it has a last component.
fs::path outputPath(const fs::path& p) {
  fs::path out = standardized(p);
  if (out.filename().empty()) out = out.parent_path();
  return out;
}

// ".<target>.<purpose>-<pid>-<random>": the process id tells a staging folder whose
// conversion was interrupted from one still being written.
std::string siblingPrefix(const fs::path& target, const std::string& purpose) {
  return "." + target.filename().string() + "." + purpose + "-";
}

fs::path siblingName(const fs::path& target, const std::string& purpose) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        target.parent_path() / (siblingPrefix(target, purpose) + std::to_string(::getpid()) + "-" +
                                std::to_string(generator() % 1000000000ULL));
    if (!fs::exists(fs::symlink_status(candidate))) return candidate;
  }
  throw fs::filesystem_error("No free temporary name beside", target,
                             std::make_error_code(std::errc::file_exists));
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process that named a sibling (".<target>.<purpose>-<pid>-<random>") is gone; a name
// without a process id is from before names carried one.
bool fromADeadProcess(const std::string& rest) {
  size_t dash = rest.find('-');
  if (dash == std::string::npos) return allDigits(rest);
  if (!allDigits(rest.substr(0, dash)) || !allDigits(rest.substr(dash + 1)) || dash >= 10)
    return false;
  pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
  return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Clears what interrupted conversions into `target` left beside it: only folders of our own
// naming whose process is gone. A replaced folder is the old output, moved aside for the new one
// to take its name: when the target is missing, the process died between the two renames and
// the old folder goes back (the only complete copy, or one of two).
void removeStaleSiblings(const fs::path& target) {
  std::error_code ec;
  std::vector<fs::path> stale[2];
  const char* purposes[2] = {"replaced", "converting"};
  for (int p = 0; p < 2; ++p) {
    const std::string prefix = siblingPrefix(target, purposes[p]);
    for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
      std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix) || !fs::is_directory(entry.symlink_status())) continue;
      if (fromADeadProcess(name.substr(prefix.size()))) stale[p].push_back(entry.path());
    }
  }
  std::error_code ignored;
  if (!stale[0].empty() && !fs::exists(fs::symlink_status(target, ignored))) {
    fs::rename(stale[0].back(), target);
    io::syncPath(target.parent_path());
    stale[0].pop_back();
  }
  for (const auto& list : stale)
    for (const auto& path : list) fs::remove_all(path, ignored);
}

// Removes the staging folder unless the conversion finished.
struct StagingFolder {
  fs::path path;
  bool kept = false;
  ~StagingFolder() {
    if (kept || path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

ModelConversionStepHook stepHook = nullptr;
bool exchangeAllowed = true;

void step(const char* name) {
  if (stepHook) stepHook(name);
}

// Swaps the two names in one step where the file system can (Linux's RENAME_EXCHANGE): each
// name holds a complete folder throughout. False where it cannot.
bool exchangeNames(const fs::path& a, const fs::path& b) {
  if (!exchangeAllowed) return false;
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
  throw fs::filesystem_error("Cannot exchange", a, b,
                             std::error_code(errno, std::generic_category()));
}

// Puts the finished folder where the target was. The old target is removed only after the new
// folder holds its name; without a one-step exchange the old one is moved aside first, and the
// next conversion's sweep puts it back if the process dies before the new one is in place.
void moveIntoPlace(const fs::path& staging, const fs::path& target) {
  if (!fs::exists(fs::symlink_status(target))) {
    io::renameDurably(staging, target);
    return;
  }
  io::syncTree(staging);
  step("staged");
  std::error_code ignored;
  if (exchangeNames(staging, target)) {
    io::syncPath(target.parent_path());
    step("exchanged");
    fs::remove_all(staging, ignored);  // the old folder, now under the staging name
    return;
  }
  fs::path old = siblingName(target, "replaced");
  fs::rename(target, old);
  step("movedAside");
  try {
    fs::rename(staging, target);
  } catch (...) {
    fs::rename(old, target, ignored);
    throw;
  }
  io::syncPath(target.parent_path());
  step("placed");
  fs::remove_all(old, ignored);
}

// The copied tokenizer must load, or the folder would fail at its first use.
void checkCopiedTokenizer(const fs::path& folder, const fs::path& source) {
  if (!fs::exists(folder / "tokenizer.json")) return;
  try {
    (void)tok::FolderTokenizer::load(folder, {});
  } catch (const std::exception& e) {
    throw ModelConversionError::tokenizerDoesNotLoad(source, describeError(e));
  }
}

// Modules whose every parameter the model's sanitizing made as a copy of another loaded array
// (a tied head filled from the embedding), each with the module it copies. The copy is the name
// the weight files did not hold; when neither was stored as such, the one that is not an
// embedding.
std::map<std::string, std::string> tiedCopies(const nn::Module& model,
                                              const std::set<std::string>& stored,
                                              const WeightMap& weights) {
  auto modulePath = [](const std::string& key) {
    auto dot = key.rfind('.');
    return dot == std::string::npos ? std::string() : key.substr(0, dot);
  };
  auto isEmbedding = [&](const std::string& key) {
    return dynamic_cast<const nn::Embedding*>(model.moduleAt(modulePath(key)).get()) != nullptr;
  };
  std::map<std::uintptr_t, std::vector<std::string>> byArray;
  for (const auto& [key, value] : weights) byArray[value.id()].push_back(key);
  std::map<std::string, std::string> copiedKeys;  // copy -> original
  for (auto& [id, keys] : byArray) {
    if (keys.size() != 2) continue;
    std::sort(keys.begin(), keys.end());
    bool first = stored.count(keys[0]) != 0, second = stored.count(keys[1]) != 0;
    if (first == second) {
      first = isEmbedding(keys[0]);
      second = isEmbedding(keys[1]);
    }
    if (first == second) continue;
    const auto& original = first ? keys[0] : keys[1];
    const auto& copy = first ? keys[1] : keys[0];
    copiedKeys.emplace(copy, original);
  }
  std::map<std::string, std::string> modules;
  for (const auto& [copy, original] : copiedKeys) {
    if (!copy.ends_with(".weight") || !original.ends_with(".weight")) continue;
    const std::string path = modulePath(copy);
    auto module = model.moduleAt(path);
    if (!module || path.empty()) continue;
    bool whole = true;
    for (const auto& [name, value] : module->localParameters())
      whole &= copiedKeys.count(path + "." + name) != 0;
    if (whole) modules.emplace(path, modulePath(original));
  }
  return modules;
}

// A tied copy is written as the layer it copies, so asking to keep the copy at full precision
// (--skip lm_head on a head tied to the embedding) keeps that layer too. Returns the layers so
// kept, each with its skipped copy.
std::vector<std::pair<std::string, std::string>> skipOriginalsOfSkippedCopies(
    ModelConversionDecisions& decisions, const std::map<std::string, std::string>& tied) {
  std::set<std::string> originals;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& d : decisions)
    if (auto it = tied.find(d.path); it != tied.end() && d.decision.isSkip()) {
      originals.insert(it->second);
      kept.emplace_back(it->second, d.path);
    }
  for (auto& d : decisions)
    if (originals.count(d.path)) d.decision = ModelConversionQuantizationDecision::skip();
  return kept;
}

void report(const ModelConversionProgressHandler& handler, ModelConversionStage stage) {
  if (handler) handler(ModelConversionProgress{stage, std::nullopt, std::nullopt});
}

}  // namespace

void setModelConversionStepHookForTesting(ModelConversionStepHook hook) { stepHook = hook; }
void setModelConversionExchangeForTesting(bool allowed) { exchangeAllowed = allowed; }

const std::vector<std::string>& modelConversionSidecarPatterns() {
  static const std::vector<std::string> patterns = {"*.json",  "*.jsonl",    "*.jinja", "*.txt",
                                                    "*.model", "*.tiktoken", "*.py"};
  return patterns;
}

const std::vector<std::string>& modelConversionDownloadPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> p = {"*.safetensors"};
    for (const auto& s : modelConversionSidecarPatterns()) p.push_back(s);
    return p;
  }();
  return patterns;
}

void copyModelConversionFiles(const fs::path& modelDirectory,
                              const std::optional<fs::path>& tokenizerDirectory,
                              const fs::path& outputDirectory) {
  copySidecars(modelDirectory, outputDirectory, true);
  if (tokenizerDirectory && standardized(*tokenizerDirectory) != standardized(modelDirectory))
    copySidecars(*tokenizerDirectory, outputDirectory, false);
}

ModelConversionResult convert(
    const fs::path& modelDirectory, const std::optional<fs::path>& tokenizerDirectory,
    BaseLanguageModel& model, const fs::path& outputDirectory,
    const ModelConversionOptions& options, const ModelConversionProgressHandler& progressHandler,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  // Source, settings and target first: nothing on disk changes until all of them pass.
  validateConvertibleWeights(modelDirectory);
  validateSourceConfigurationForModelConversion(modelDirectory);
  if (perLayerQuantization) throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
  validateModelConversionCalibration(options.quantization);
  validateModelConversionQuantization(options.quantization);
  if (options.maxShardSize < 1) throw ModelConversionError::invalidShardSize(options.maxShardSize);
  if (model.parameters().empty()) throw ModelConversionError::modelHasNoParameters(modelDirectory);
  if (options.recipe && options.quantizationPredicate)
    fatalError("ModelConversionOptions: a recipe and a predicate both decide the layers");
  std::vector<std::pair<std::string, std::string>> keptForTied;
  ModelConversionQuantization defaultQuantization = options.quantization;
  std::optional<double> embeddingHeavyShare;
  auto decide = [&](const std::map<std::string, std::string>& tied) {
    if (!options.recipe) return modelConversionQuantizationDecisions(model, options);
    auto recipe = modelConversionRecipeDecisions(model, options, tied);
    keptForTied = std::move(recipe.keptForTiedHeads);
    defaultQuantization = recipe.quantization;
    embeddingHeavyShare = recipe.embeddingHeavyShare;
    return std::move(recipe.decisions);
  };
  auto decisions = decide({});
  validateModelConversionOutputDirectory(outputDirectory, modelDirectory, tokenizerDirectory);
  const fs::path target = outputPath(outputDirectory);
  if (fs::exists(target.parent_path())) removeStaleSiblings(target);
  if (fs::exists(fs::symlink_status(target)) && !options.overwriteExistingOutput)
    throw ModelConversionError::outputDirectoryExists(outputDirectory);

  fs::create_directories(target.parent_path());
  StagingFolder staging{siblingName(target, "converting")};
  prepareOutputDirectoryForModelConversion(staging.path, false);

  report(progressHandler, ModelConversionStage::copyingFiles);
  copyModelConversionFiles(modelDirectory, tokenizerDirectory, staging.path);
  checkCopiedTokenizer(staging.path, tokenizerDirectory.value_or(modelDirectory));

  report(progressHandler, ModelConversionStage::loadingWeights);
  std::vector<std::string> additional;
  if (auto* provider = dynamic_cast<AdditionalWeightFilesProviding*>(&model))
    additional = provider->additionalWeightFiles();
  auto files = safetensorWeightURLs(modelDirectory, WeightFileSelection::automatic, additional);
  auto loaded = loadWeightArrays(files);
  std::set<std::string> stored;
  for (const auto& [key, value] : loaded.weights) stored.insert(key);
  auto sanitized = model.sanitize(std::move(loaded.weights), loaded.metadata);
  // A tied head is written once, as the embedding: loading recreates the copy, so it stays
  // equal to the embedding however that was quantized.
  const auto tied = tiedCopies(model, stored, sanitized);
  model.update(sanitized, nn::UpdateVerification::all());
  sanitized.clear();
  nn::evalParameters(model);
  // Sanitizing may rebuild layers from what the weights hold (BitNet's float projections become
  // linear layers): decide again on the tree as loaded, whose modules are the ones to quantize.
  decisions = decide(tied);
  if (!options.recipe) keptForTied = skipOriginalsOfSkippedCopies(decisions, tied);
  std::erase_if(decisions,
                [&](const ModelConversionLayerDecision& d) { return tied.count(d.path) != 0; });
  const int64_t sourceWeightCount = modelConversionWeightCount(model.parameters(), tied);

  report(progressHandler, ModelConversionStage::quantizing);
  ModelConversionOptions applied = options;
  applied.quantization = defaultQuantization;
  auto quantization = quantizeForModelConversion(model, applied, decisions);
  for (const auto& [path, original] : tied)
    if (auto entry = quantization.layerQuantization.find(original);
        entry != quantization.layerQuantization.end())
      quantization.layerQuantization.insert_or_assign(path, entry->second);
  // Layer by layer, so that a long quantization shows how far it is.
  const size_t layerCount = quantization.quantizedLayers.size();
  for (size_t i = 0; i < layerCount; ++i) {
    nn::evalParameters(*model.moduleAt(quantization.quantizedLayers[i]));
    if (progressHandler)
      progressHandler(ModelConversionProgress{
          ModelConversionStage::quantizing, double(i + 1) / double(layerCount),
          std::to_string(i + 1) + " of " + std::to_string(layerCount) + " layers"});
  }
  nn::evalParameters(model);

  report(progressHandler, ModelConversionStage::savingWeights);
  auto parameters = model.parameters();
  std::erase_if(parameters, [&](const auto& named) { return isUnderTiedCopy(named.first, tied); });
  const int64_t weightBytes = [&] {
    int64_t bytes = 0;
    for (const auto& [name, value] : parameters) bytes += static_cast<int64_t>(value.nbytes());
    return bytes;
  }();
  auto written =
      saveModelConversionWeights(parameters, staging.path, options.maxShardSize,
                                 modelConversionSafetensorsMetadata(model), progressHandler);

  report(progressHandler, ModelConversionStage::updatingConfiguration);
  updateModelConfigWithQuantization(staging.path, quantization.defaultQuantization,
                                    quantization.layerQuantization);

  moveIntoPlace(staging.path, target);
  staging.kept = true;
  std::vector<fs::path> weights;
  for (const auto& file : written) weights.push_back(outputDirectory / file.filename());
  ModelConversionResult result(outputDirectory, std::move(weights));
  result.unquantizedLayers = std::move(quantization.unquantizedLayers);
  result.keptForTiedCopies = keptForTied;
  result.quantization = quantization.defaultQuantization;
  result.layerQuantization = std::move(quantization.layerQuantization);
  result.quantizedLayers = std::move(quantization.quantizedLayers);
  result.weightBytes = weightBytes;
  result.sourceWeightCount = sourceWeightCount;
  result.embeddingHeavyShare = embeddingHeavyShare;
  return result;
}

ModelConversionResult convert(
    const fs::path& modelDirectory, const std::optional<fs::path>& tokenizerDirectory,
    BaseLanguageModel& model, const fs::path& outputDirectory, std::optional<int> bits,
    std::optional<int> groupSize, QuantizationMode mode,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  ModelConversionOptions options(bits, groupSize, mode);
  return convert(modelDirectory, tokenizerDirectory, model, outputDirectory, options, {},
                 perLayerQuantization);
}

ResolvedModelConfiguration resolveForModelConversion(
    const ModelConfiguration& configuration, Downloader& downloader, bool useLatest,
    const Downloader::ProgressHandler& progressHandler) {
  fs::path modelDirectory;
  if (const auto* hub = configuration.id.hub())
    modelDirectory = downloader.download(hub->id, hub->revision, modelConversionDownloadPatterns(),
                                         useLatest, progressHandler);
  else
    modelDirectory = *configuration.id.folder();

  fs::path tokenizerDirectory = modelDirectory;
  if (const auto& source = configuration.tokenizerSource()) {
    if (const auto* hub = source->hub()) {
      Downloader::ProgressHandler ignoreProgress = [](const DownloadProgress&) {};
      tokenizerDirectory = downloader.download(
          hub->id, hub->revision, modelConversionSidecarPatterns(), useLatest, ignoreProgress);
    } else {
      tokenizerDirectory = *source->folder();
    }
  }
  return configuration.resolved(modelDirectory, tokenizerDirectory);
}

}  // namespace corlith
