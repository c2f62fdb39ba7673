/*
 * Builds small model folders on disk, loads them through the text-model factory and wraps each
 * loaded model in a counter. The scripted and tiny loaders both end in `load`, which puts the
 * wrapper into the context before the container is made, so generation runs through it. The
 * container and the returned `LoadedModel` share that one counter, and its total grows until it is
 * reset. The remaining helpers set up repeatable generation and turn an event stream into a vector
 * that tests can search.
 */
#include "session_support.h"

#include <fstream>

#include "bridge/scripted_model_folder.h"
#include "bridge/tokenizer_folder_loader.h"
#include "models/llm_model_factory.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/model_context.h"

namespace corlith::session_test {

// Each of these strings is a single vocabulary entry, so the scripted model emits a whole call in
// one token. The second has a body that is not valid JSON.
const char* const kCallF = "{\"name\": \"f\", \"arguments\": {\"path\": \"/tmp/x\"}}";
const char* const kBadCall = "<tool_call>{oops}</tool_call>";

class CountingModel : public LanguageModel {
 public:
  // The inner model is a child, so its parameters count as this model's weights.
  explicit CountingModel(std::shared_ptr<LanguageModel> inner) {
    registerModule("inner", inner_, std::move(inner));
  }
  using LanguageModel::callAsFunction;
  using LanguageModel::prepare;

  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override {
    // Counts only what the inner model consumed. With 30 input tokens and 1 handed back, 29 are
    // added here, and the last is added when it comes through `callAsFunction`. A result without
    // tokens counts the whole input.
    PrepareResult result = inner_->prepare(input, cache, state, prefill);
    int64_t left = result.isTokens() ? static_cast<int64_t>(result.tokens().tokens.size()) : 0;
    seen += static_cast<int64_t>(input.text.tokens.size()) - left;
    return result;
  }
  mlx::core::array callAsFunction(const mlx::core::array& inputs,
                                  const KVCacheList& cache) override {
    // Counts all elements, so an input of shape {1, 3} adds 3. Calls the inner model makes on
    // itself during `prepare` do not pass here and are not counted twice.
    seen += static_cast<int64_t>(inputs.size());
    return inner_->callAsFunction(inputs, cache);
  }
  KVCacheList newCache(const GenerateParameters* parameters) override {
    return inner_->newCache(parameters);
  }

  // Atomic, so a test can read a count that was made on another thread.
  std::atomic<int64_t> seen{0};

 private:
  std::shared_ptr<LanguageModel> inner_;
};

int64_t LoadedModel::tokensSeen() const { return counter->seen.load(); }
void LoadedModel::resetCount() { counter->seen = 0; }

namespace {
LoadedModel load(const std::filesystem::path& folder) {
  bridge::TokenizerFolderLoader loader;
  ModelContext context = LLMModelFactory::shared()->load(folder, loader);
  auto counter = std::make_shared<CountingModel>(context.model);
  // Has to happen before the container is built from the context, or generation would bypass the
  // counter.
  context.model = counter;
  return {std::make_shared<ModelContainer>(context), counter};
}

const char* kTemplate =
    "{% if tools %}TOOLS {% endif %}{% for m in messages %}{{ m['content'] }} "
    "{% if m['role'] == 'assistant' %}</s> {% endif %}{% endfor %}";
const char* kPlainTemplate =
    "{% if tools %}TOOLS {% endif %}{% for m in messages %}{{ m['content'] }} {% endfor %}";
}  // namespace

LoadedModel loadScripted(const test_support::ScratchFolder& scratch, bool assistantEnd) {
  testing::ScriptedModel m;
  m.vocabulary = {"<unk>",   "</s>", "hello", "Hi",    "there",  "more", "Yes",
                  "weather", kCallF, "sunny", "great", "reject", "Sure", kBadCall,
                  "long",    "la",   "TOOLS", "Be",    "brief.", "~pad"};
  // Each pair maps a token to its successor: "hello" gives "Hi", "there", then "</s>". "la"
  // follows itself, so an answer to "long" ends only at the token limit.
  m.next = {{"hello", "Hi"},   {"Hi", "there"},     {"there", "</s>"},  {"more", "Yes"},
            {"Yes", "</s>"},   {"weather", kCallF}, {kCallF, "</s>"},   {"sunny", "great"},
            {"great", "</s>"}, {"reject", "Sure"},  {"Sure", kBadCall}, {kBadCall, "</s>"},
            {"long", "la"},    {"la", "la"}};
  m.chatTemplate = assistantEnd ? kTemplate : kPlainTemplate;
  auto folder = scratch / (assistantEnd ? "scripted" : "scripted_plain");
  testing::writeScriptedModelFolder(folder, m);
  return load(folder);
}

LoadedModel loadTinyLlama(const test_support::ScratchFolder& scratch) {
  return loadTiny(scratch, "llama_tied");
}

LoadedModel loadTiny(const test_support::ScratchFolder& scratch,
                     const std::string& tinyFolderName) {
  // The scripted folder's tokenizer over 256 words, with the tiny model's own weights.
  testing::ScriptedModel m;
  m.vocabulary = {"<unk>", "</s>", "user", "assistant", "system"};
  // Five words come first, so "w5" lands at index 5 and each "wN" has id N, up to 255.
  for (int i = 5; i < 256; ++i) m.vocabulary.push_back("w" + std::to_string(i));
  m.chatTemplate =
      "{% for m in messages %}{% if m['role'] == 'assistant' %}{{ m['content'] }} </s> "
      "{% else %}{{ m['role'] }} {{ m['content'] }} assistant {% endif %}{% endfor %}";
  auto folder = scratch / "tiny";
  testing::writeScriptedModelFolder(folder, m);
  // The scripted weights and config make way for the tiny model's own, while the tokenizer files
  // stay. The removal must come after the scripted folder is written and before the twin is.
  std::filesystem::remove(folder / "model.safetensors");
  std::filesystem::remove(folder / "config.json");
  test_models::writeFloatTwin(test_models::tinyFolder(tinyFolderName), folder);
  return load(folder);
}

GenerateParameters greedy(int64_t maxTokens) {
  GenerateParameters p;
  // Temperature 0 takes the likeliest token, so two runs over one prompt can be compared word for
  // word.
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

std::vector<Generation> drain(AsyncStream<Generation> stream) {
  std::vector<Generation> events;
  while (auto e = stream.next()) events.push_back(std::move(*e));
  return events;
}

// Returns null when no event carries info, so check before use. The pointer comes from an element
// of `events`, so the vector must outlive it.
const GenerateCompletionInfo* lastInfo(const std::vector<Generation>& events) {
  const GenerateCompletionInfo* info = nullptr;
  for (const auto& e : events)
    if (e.info()) info = e.info();
  return info;
}

std::string joinedText(const std::vector<Generation>& events) {
  std::string text;
  for (const auto& e : events)
    if (e.chunk()) text += *e.chunk();
  return text;
}

}  // namespace corlith::session_test
