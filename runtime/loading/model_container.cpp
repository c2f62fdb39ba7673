#include "runtime/loading/model_container.h"

#include <mutex>

#include "platform/error/error.h"
#include "runtime/loading/lm_input.h"

namespace corlith {

namespace {

// The generation engine's starter. Until the engine's set-up (cache plan, token iterator,
// prefill, decoder, loop task) is linked in here, a container needs a starter of its own.
GenerationStarter engineGenerationStarter() {
  return [](const ModelContext&, const LMInput&, const GenerateParameters&,
            const std::optional<std::vector<ToolSpec>>&, const std::shared_ptr<WiredMemoryTicket>&,
            AsyncStream<Generation>::Continuation) -> Task {
    fatalError("ModelContainer.generate: no generation engine is linked");
  };
}

// The stream's termination handler exists before the task does: a cancellation that arrives
// first is kept and passed on when the task's stop source is attached.
class PendingStop {
 public:
  void requestStop() {
    std::lock_guard guard(mutex_);
    requested_ = true;
    if (source_) source_->request_stop();
  }
  void attach(StopSource source) {
    std::lock_guard guard(mutex_);
    source_ = std::move(source);
    if (requested_) source_->request_stop();
  }

 private:
  std::mutex mutex_;
  bool requested_ = false;
  std::optional<StopSource> source_;
};

}  // namespace

ModelContainer::ModelContainer(ModelContext context, GenerationStarter starter)
    : context_(std::move(context)), starter_(starter ? std::move(starter) : engineGenerationStarter()) {}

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

std::filesystem::path ModelContainer::tokenizerDirectory() { return configuration().tokenizerDirectory(); }

LMInput ModelContainer::prepare(const UserInput& input) { return processor()->prepare(input); }

AsyncStream<Generation> ModelContainer::generate(LMInput input, const GenerateParameters& parameters,
                                                 std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
                                                 std::optional<std::vector<ToolSpec>> tools) {
  SendableBox<LMInput> box(std::move(input));
  return context_.update([&](ModelContext& stored) {
    ModelContext context = stored;
    LMInput taken = box.consume();
    auto [stream, continuation] = AsyncStream<Generation>::make();
    auto pending = std::make_shared<PendingStop>();
    // Only a consumer that goes away cancels; a stream the loop finished leaves the task be.
    continuation.setOnTermination([pending](StreamTermination how) {
      if (how == StreamTermination::cancelled) pending->requestStop();
    });
    // The prefill runs the model: it takes turns with the token loops of other generations over
    // the same model, which take this lock per step.
    Task task = context.evaluationLock()->withLock(
        [&] { return starter_(context, taken, parameters, tools, wiredMemoryTicket, continuation); });
    pending->attach(task.stopSource());
    return std::move(stream);
  });
}

std::string ModelContainer::decode(const std::vector<int>& tokenIds) {
  return tokenizer()->decode(tokenIds, false);
}

std::vector<int> ModelContainer::encode(const std::string& text) { return tokenizer()->encode(text, true); }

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
