// Drives the executor as the framework does: a model value over a model folder (optionally with
// reasoning settings the resolver adds), a request, a recording channel, and the request task's
// stop source; and reads the request files of the demo program.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "fm-executor/mlx_language_model.h"
#include "platform/concurrency/cancellation.h"
#include "platform/fm/custom_model/recording_channel.h"
#include "runtime/loading/reasoning_config.h"

namespace corlith::test_fmexec {

// A resolver that adds reasoning settings to every configuration it resolves.
class ReasoningResolver : public ModelConfigurationResolver {
 public:
  explicit ReasoningResolver(ReasoningConfig config) : config_(std::move(config)) {}
  ModelConfiguration resolve(const ModelConfiguration& configuration,
                             const ModelDescriptor&) const override;

 private:
  ReasoningConfig config_;
};

// The folder loaded with its own tokenizer files and chat template; `settings` are the
// configuration's own (a tool-call format, stop strings, extra end tokens).
MLXLanguageModel folderModel(const std::filesystem::path& folder,
                             std::vector<MLXLanguageModel::Capability> capabilities,
                             std::optional<ReasoningConfig> reasoning = std::nullopt,
                             ModelSettings settings = {});

struct Outcome {
  std::vector<fm::custom::LanguageModelExecutorGenerationChannel::Event> events;
  std::vector<JSONValue> lines;  // the events as the recording channel describes them
  std::exception_ptr error;
};

using EventWatcher =
    std::function<void(const fm::custom::LanguageModelExecutorGenerationChannel::Event&)>;

// Runs one request on the calling thread inside a task whose stop source is `stop` (a fresh
// one when null). `echo` receives each event line as it is sent, `watch` each event after it was
// taken.
Outcome respond(const MLXLanguageModel& model,
                const fm::custom::LanguageModelExecutorGenerationRequest& request,
                StopSource* stop = nullptr, std::ostream* echo = nullptr,
                EventWatcher watch = nullptr);

// A request file: {"capabilities", "instructions", "prompt", "schema", "tools", "toolCallingMode",
// "maximumResponseTokens", "temperature", "sampling", "reasoningLevel", "reasoning", "id"}, each
// optional.
struct RequestFile {
  fm::custom::LanguageModelExecutorGenerationRequest request;
  std::vector<MLXLanguageModel::Capability> capabilities;
  std::optional<ReasoningConfig> reasoning;
  static RequestFile parse(const JSONValue& json);
};

}  // namespace corlith::test_fmexec
