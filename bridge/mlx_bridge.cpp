#include "bridge/mlx_bridge.h"

#include <filesystem>
#include <optional>

#include "bridge/request_error.h"
#include "bridge/request_log.h"
#include "bridge/request_settings.h"
#include "bridge/tokenizer_folder_loader.h"
#include "models/llm_model_factory.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/unicode/unicode.h"
#include "platform/uuid/uuid_string.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/generation_events.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/input/model_container.h"
#include "runtime/input/prompt_cache_slot.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/user_input.h"
#include "runtime/loading/user_input_error.h"

namespace corlith::bridge {

struct MLXBridge::State {
  // Both present and belonging together, or both absent.
  std::optional<std::string> snapshot;
  std::shared_ptr<ModelContainer> container;
  // The caches of the container's last finished generation and the tokens they hold.
  PromptCacheSlot promptCache;
};

MLXBridge::MLXBridge() : state_(std::make_unique<State>()) {}

MLXBridge::~MLXBridge() {
  // The model's arrays were made on the generation executor; release them there.
  state_->promptCache.clear();
  if (state_->container) {
    auto container = std::move(state_->container);
    sharedGenerationExecutor()->sync([&] { container.reset(); });
  }
}

namespace {

// A trailing "/" is implied: "/a" and "/a/" name one folder. No other normalisation.
std::string directoryKey(const std::string& path) {
  std::string key = path;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key + "/";
}

JSONValue callRecord(const ToolCall& call) {
  JSONWriteOptions o;
  o.escapeSlash = true;
  std::string arguments = unicode::repairUtf8(writeJSON(JSONValue(call.function.arguments), o));
  return JSONValue::object(
      {{"id", makeUUIDString()},
       {"type", "function"},
       {"function", JSONValue::object({{"name", call.function.name}, {"arguments", arguments}})}});
}

}  // namespace

void MLXBridge::handle(const CheckedRequest& request, EventWriter& writer) {
  State& s = *state_;
  std::string key = directoryKey(request.snapshot);

  // 1. Reuse the loaded model, or drop it before loading another.
  if (!(s.container && s.snapshot == key)) {
    s.promptCache.clear();
    auto old = std::move(s.container);
    s.snapshot.reset();
    auto executor = sharedGenerationExecutor();
    if (old) executor->sync([&] { old.reset(); });
    // Models are built and loaded on the generation executor: MLX keeps lazy arrays on the
    // thread that made them, and every generation runs there.
    static const log::Logger logger("corlith.bridge", "model");
    logger.info("loading model folder " + key);
    auto container = executor->sync([&] {
      return LLMModelFactory::shared()->loadContainer(std::filesystem::path(key),
                                                      TokenizerFolderLoader());
    });
    s.container = std::move(container);
    s.snapshot = key;
    request_log::mark("load");
  }
  if (!s.container) throw RequestError::invalidRequest();

  // 3-4. Tools and messages, the user input, the prompt.
  auto tools = requestTools(request.body);
  std::vector<TemplateMessage> messages;
  for (const auto& m : request.messages.asArray()) messages.push_back(m.asObject());
  JSONObject context{{"enable_thinking", false}};
  UserInput input = UserInput::fromMessages(std::move(messages), {}, {}, {}, tools, context);
  auto container = s.container;
  LMInput prepared = sharedGenerationExecutor()->sync([&] { return container->prepare(input); });
  request_log::mark("prompt");

  // 5. Budget. A prompt without tokens would fail deep inside the model's first step.
  int64_t promptTokens = static_cast<int64_t>(prepared.text.tokens.size());
  if (promptTokens == 0) throw UserInputError::emptyPrompt();
  if (request.context < promptTokens + request.maxTokens) throw RequestError::contextFull();

  // 6. Metadata before any text.
  writer.write(JSONObject{{"event", "metadata"}, {"prompt_tokens", promptTokens}});

  // 7-8. Generate and stream.
  auto parameters = bridgeGenerateParameters(request.maxTokens, requestTemperature(request.body));
  // Only the part of the prompt the kept caches do not hold is prefilled.
  AsyncStream<Generation> stream =
      s.promptCache.generate(*s.container, prepared, parameters, tools);
  request_log::mark("prefill");
  std::optional<GenerateCompletionInfo> info;
  JSONArray calls;
  try {
    while (auto event = stream.next()) {
      if (const std::string* text = event->chunk()) {
        if (!text->empty()) writer.write(JSONObject{{"event", "text"}, {"text", *text}});
      } else if (const GenerateCompletionInfo* record = event->info()) {
        info = *record;
      } else if (const ToolCall* call = event->toolCall()) {
        calls.push_back(callRecord(*call));
      } else if (event->rejectedToolCall()) {
        stream.cancel();
        throw RequestError::rejectedTool();
      }
    }
    // 9. The done line.
    if (!info || info->stopReason == GenerateStopReason::cancelled)
      throw RequestError::interrupted();
  } catch (...) {
    // A generation that did not finish leaves no caches a later request would trust.
    stream.cancel();
    s.promptCache.clear();
    throw;
  }
  request_log::mark("decode");
  s.promptCache.keep();
  std::string finish = !calls.empty()                                   ? "tool_calls"
                       : info->stopReason == GenerateStopReason::length ? "length"
                                                                        : "stop";
  writer.write(JSONObject{{"event", "done"},
                          {"finish_reason", finish},
                          {"calls", JSONValue(std::move(calls))},
                          {"prompt_tokens", info->promptTokenCount},
                          {"completion_tokens", info->generationTokenCount}});
}

}  // namespace corlith::bridge
