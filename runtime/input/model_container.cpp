#include "runtime/input/model_container.h"

#include "platform/error/error.h"
#include "runtime/cache/config/kv_cache_status.h"
#include "runtime/generation/generate.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/generation/wired_memory_ticket.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/model_factory.h"

namespace corlith {

namespace {

// The generation engine: cache plan, caches, token iterator and prefill, decoder, loop task.
// Everything that touches the model runs on the shared generation executor, which keeps every
// forward pass on one thread.
GenerationStarter engineGenerationStarter() {
  return [](const ModelContext& context, const LMInput& input, const GenerateParameters& parameters,
            const std::optional<std::vector<ToolSpec>>& tools,
            const std::shared_ptr<WiredMemoryTicket>& ticket) -> AsyncStream<Generation> {
    GenerationModel target{context.model,
                           std::make_shared<const ModelConfiguration>(context.configuration),
                           context.tokenizer};
    return generate(input, std::nullopt, std::nullopt, parameters, target, {}, ticket, tools)
        .stream;
  };
}

}  // namespace

ModelContainer::ModelContainer(ModelContext context, GenerationStarter starter)
    : context_(std::move(context)),
      starter_(starter ? std::move(starter) : engineGenerationStarter()) {}

std::shared_ptr<ModelContainer> ModelFactory::_wrap(ModelContext context) const {
  return std::make_shared<ModelContainer>(std::move(context));
}

std::shared_ptr<const UserInputProcessor> ModelContainer::processor() {
  return context_.update([](ModelContext& c) { return c.processor; });
}

std::shared_ptr<const Tokenizer> ModelContainer::tokenizer() {
  return context_.update([](ModelContext& c) { return c.tokenizer; });
}

ModelConfiguration ModelContainer::configuration() {
  return context_.update([](ModelContext& c) { return c.configuration; });
}

std::filesystem::path ModelContainer::modelDirectory() { return configuration().modelDirectory(); }

std::filesystem::path ModelContainer::tokenizerDirectory() {
  return configuration().tokenizerDirectory();
}

LMInput ModelContainer::prepare(const UserInput& input) { return processor()->prepare(input); }

AsyncStream<Generation> ModelContainer::generate(
    LMInput input, const GenerateParameters& parameters,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
    std::optional<std::vector<ToolSpec>> tools) {
  SendableBox<LMInput> box(std::move(input));
  // Admission waits here, off the executor: the ticket that holds it back ends there.
  if (wiredMemoryTicket) wiredMemoryTicket->start();
  // Executor first, then the mutex: the mutex is never held while waiting for the executor, so
  // a job on the executor may use this container (the bridge prepares input there).
  return sharedGenerationExecutor()->sync([&] {
    return context_.update([&](ModelContext& stored) {
      ModelContext context = stored;
      LMInput taken = box.consume();
      try {
        return starter_(context, taken, parameters, tools, wiredMemoryTicket);
      } catch (...) {
        if (wiredMemoryTicket) wiredMemoryTicket->end();
        throw;
      }
    });
  });
}

KVCacheStatus ModelContainer::cacheStatus(const std::optional<GenerateParameters>& parameters) {
  return sharedGenerationExecutor()->sync([&] {
    return context_.update([&](ModelContext& stored) {
      return stored.model->cacheStatus(parameters ? &*parameters : nullptr);
    });
  });
}

std::string ModelContainer::decode(const std::vector<int>& tokenIds) {
  return tokenizer()->decode(tokenIds, false);
}

std::vector<int> ModelContainer::encode(const std::string& text) {
  return tokenizer()->encode(text, true);
}

std::vector<int> ModelContainer::applyChatTemplate(
    const std::vector<std::map<std::string, std::string>>& messages) {
  std::vector<TemplateMessage> converted;
  converted.reserve(messages.size());
  for (const auto& message : messages) {
    TemplateMessage m;
    for (const auto& [key, value] : message) m.set(key, JSONValue(value));
    converted.push_back(std::move(m));
  }
  return tokenizer()->applyChatTemplate(converted);
}

}  // namespace corlith
