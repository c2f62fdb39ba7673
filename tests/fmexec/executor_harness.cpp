/*
 * Turns a JSON request into a generation request, builds a language model over a local folder and
 * runs the one against the other. RequestFile::parse yields the request along with the
 * capabilities and reasoning settings, which the caller passes to folderModel before handing model
 * and request to respond. respond sends everything through a recording channel and returns the
 * events together with any exception, so a failed run still shows what it had sent. Errors while
 * parsing are not captured that way and reach the caller as exceptions.
 */
#include "executor_harness.h"

#include <sstream>

#include "bridge/tokenizer_folder_loader.h"
#include "models/llm_model_factory.h"
#include "platform/fm/custom_model/language_model_executor.h"
#include "platform/fm/custom_model/transcript_builder.h"
#include "platform/uuid/uuid_string.h"

namespace corlith::test_fmexec {

namespace fmc = fm::custom;

// Returns a copy that differs only in reasoningConfig; the descriptor plays no part, so the
// caller's settings win whatever model the folder holds.
ModelConfiguration ReasoningResolver::resolve(const ModelConfiguration& configuration,
                                              const ModelDescriptor&) const {
  ModelConfiguration resolved = configuration;
  resolved.reasoningConfig = config_;
  return resolved;
}

namespace {
// Folders are read in place; nothing is ever fetched.
class NoDownloads : public Downloader {
 public:
  std::filesystem::path download(const std::string& id, const std::optional<std::string>&,
                                 const std::vector<std::string>&, bool,
                                 const ProgressHandler&) override {
    // Any attempt to fetch ends the load with an error that names the id, instead of reaching the
    // network.
    throw std::runtime_error("no downloads in tests: " + id);
  }
};
}  // namespace

MLXLanguageModel folderModel(const std::filesystem::path& folder,
                             std::vector<MLXLanguageModel::Capability> capabilities,
                             std::optional<ReasoningConfig> reasoning, ModelSettings settings) {
  // Without reasoning settings the default resolver decides; with them, ReasoningResolver puts the
  // given ones in place.
  std::shared_ptr<const ModelConfigurationResolver> resolver =
      reasoning ? std::make_shared<ReasoningResolver>(*reasoning)
                : ModelConfigurationResolver::defaultResolver();
  // The lambda that locates the model answers with the folder for any id. It holds its own copy of
  // the path, so the returned model does not depend on the caller's argument staying alive.
  return MLXLanguageModel(
      ModelConfiguration::directory(folder, std::nullopt, std::move(settings)),
      std::move(capabilities), resolver, [folder](const std::string&) { return folder; },
      [](const ModelConfiguration& configuration, const MLXLanguageModel::ProgressHandler&) {
        NoDownloads downloads;
        return LLMModelFactory::shared()->loadContainer(downloads, bridge::TokenizerFolderLoader(),
                                                        configuration);
      });
}

namespace {
class WatchedChannel : public fmc::RecordingChannel {
 public:
  WatchedChannel(std::ostream* echo, EventWatcher watch)
      : RecordingChannel(echo), watch_(std::move(watch)) {}
  void send(Event event) override {
    // Copied first because the original is moved into the base class on the next line. The watcher
    // runs after recording, so a watcher that requests a stop does so with its event already in
    // the record.
    Event copy = event;
    RecordingChannel::send(std::move(event));
    if (watch_) watch_(copy);
  }

 private:
  EventWatcher watch_;
};
}  // namespace

Outcome respond(const MLXLanguageModel& model,
                const fmc::LanguageModelExecutorGenerationRequest& request, StopSource* stop,
                std::ostream* echo, EventWatcher watch) {
  // One host for the whole process: it outlives each call, and later calls with other models go
  // through the same object.
  static fmc::LanguageModelHost<MLXLanguageModel> host;
  // Stands in when the caller passes no stop source; nothing requests a stop on it, so such a run
  // goes to its end or fails.
  StopSource fresh;
  WatchedChannel channel(echo, std::move(watch));
  Outcome outcome;
  try {
    host.respond(model, request, channel, (stop ? *stop : fresh).get_token());
  } catch (...) {
    // Kept instead of rethrown, so that the events sent before the failure are still collected
    // below. The caller has to look at error itself, as the demo does.
    outcome.error = std::current_exception();
  }
  outcome.events = channel.events();
  outcome.lines = channel.values();
  return outcome;
}

namespace {
// No node means no reasoning settings at all, whereas an empty object means all defaults: a
// template flag "enable_thinking" that is on, with the tags <think> and </think>. A strategy name
// that is not recognised is also treated as a template flag.
std::optional<ReasoningConfig> reasoningFrom(const JSONValue* node) {
  if (!node) return std::nullopt;
  std::string strategy = node->find("strategy") ? (*node)["strategy"].asString() : "templateFlag";
  ReasoningPromptStrategy prompt =
      strategy == "alwaysOn" ? ReasoningPromptStrategy::alwaysOn()
      : strategy == "none"   ? ReasoningPromptStrategy::none()
                             : ReasoningPromptStrategy::templateFlag(
                                   node->find("key") ? (*node)["key"].asString() : "enable_thinking",
                                 node->find("defaultOn") ? (*node)["defaultOn"].asBool() : true);
  return ReasoningConfig::make(node->find("start") ? (*node)["start"].asString() : "<think>",
                               node->find("end") ? (*node)["end"].asString() : "</think>", prompt,
                               false);
}

fmc::GenerationOptions::SamplingMode samplingFrom(const JSONValue& node) {
  using Mode = fmc::GenerationOptions::SamplingMode;
  // Any string selects greedy sampling, whatever its text; the random modes need an object.
  if (node.isString()) return Mode::greedy();
  std::optional<uint64_t> seed;
  if (const JSONValue* s = node.find("seed")) seed = static_cast<uint64_t>(s->asInt());
  // topK takes precedence: when it is present, probabilityThreshold is not read.
  if (const JSONValue* k = node.find("topK"))
    return Mode::random(static_cast<int64_t>(k->asInt()), seed);
  return Mode::random(node["probabilityThreshold"].asDouble(), seed);
}

fmc::ContextOptions::ReasoningLevel levelFrom(const JSONValue& node) {
  using Level = fmc::ContextOptions::ReasoningLevel;
  // Only an object is searched for "custom"; any other node must be a string holding a level name.
  if (const JSONValue* custom = node.isObject() ? node.find("custom") : nullptr)
    return Level::custom(custom->asString());
  std::string name = node.asString();
  // Names other than "light" and "deep" fall back to moderate without an error.
  return name == "light" ? Level::light() : name == "deep" ? Level::deep() : Level::moderate();
}
}  // namespace

// Optional keys that are absent leave the matching request field at its default, so a file needs
// to name only what it changes.
RequestFile RequestFile::parse(const JSONValue& json) {
  RequestFile file;
  auto& request = file.request;
  // A file without an id gets a new one on each parse, so two runs of it do not share an id.
  request.id = json.find("id") ? json["id"].asString() : makeUUIDString();
  // Every name other than "vision" counts as reasoning, misspelt ones included.
  if (const JSONValue* caps = json.find("capabilities"))
    for (const JSONValue& c : caps->asArray())
      file.capabilities.push_back(c.asString() == "vision"
                                      ? MLXLanguageModel::Capability::vision
                                      : MLXLanguageModel::Capability::reasoning);
  file.reasoning = reasoningFrom(json.find("reasoning"));
  // Must come before the instructions, because the transcript's instructions entry is given the
  // tool definitions collected here. Without instructions the tools are still enabled on the
  // request but are not passed to the transcript builder.
  if (const JSONValue* tools = json.find("tools"))
    for (const JSONValue& t : tools->asArray())
      request.enabledToolDefinitions.push_back(fmc::TranscriptBuilder::tool(
          t["name"].asString(), t.find("description") ? t["description"].asString() : "",
          t["parameters"]));
  fmc::TranscriptBuilder builder;
  if (const JSONValue* instructions = json.find("instructions"))
    builder.instructions(instructions->asString(), request.enabledToolDefinitions);
  if (const JSONValue* prompt = json.find("prompt")) builder.prompt(prompt->asString());
  request.transcript = builder.build();
  if (const JSONValue* schema = json.find("schema"))
    request.schema = fmc::GenerationSchema(*schema);
  auto& options = request.generationOptions;
  // An unknown mode becomes allowed, while a missing key leaves the option untouched.
  if (const JSONValue* mode = json.find("toolCallingMode")) {
    std::string m = mode->asString();
    options.toolCallingMode = m == "required" ? fmc::GenerationOptions::ToolCallingMode::required()
                              : m == "disallowed"
                                  ? fmc::GenerationOptions::ToolCallingMode::disallowed()
                                  : fmc::GenerationOptions::ToolCallingMode::allowed();
  }
  if (const JSONValue* max = json.find("maximumResponseTokens"))
    options.maximumResponseTokens = max->asInt();
  if (const JSONValue* t = json.find("temperature")) options.temperature = t->asDouble();
  if (const JSONValue* s = json.find("sampling")) options.samplingMode = samplingFrom(*s);
  if (const JSONValue* level = json.find("reasoningLevel"))
    request.contextOptions.reasoningLevel = levelFrom(*level);
  return file;
}

}  // namespace corlith::test_fmexec
