// Model folders and helpers for the chat-session tests: a scripted model (its greedy output
// follows a successor table) and the tiny oracle-checked Llama with a word-level tokenizer,
// both loaded through the text-model factory, with the model wrapped so that the tokens
// reaching it are counted.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/generation/generation_events.h"
#include "runtime/input/chat_session.h"
#include "runtime/input/model_container.h"
#include "support/model_folder.h"

namespace corlith::session_test {

// The scripted words (see session_support.cpp for the table).
extern const char* const kCallF;
extern const char* const kBadCall;

// Forwards to a loaded model and counts every token position it is given.
class CountingModel;

struct LoadedModel {
  std::shared_ptr<ModelContainer> container;
  std::shared_ptr<CountingModel> counter;
  int64_t tokensSeen() const;
  void resetCount();
};

// `assistantEnd`: the template writes "</s>" after each assistant message, so a finished
// answer's cached tokens are a prefix of the next prompt.
LoadedModel loadScripted(const test_support::ScratchFolder& scratch, bool assistantEnd = true);
// The tiny Llama: 256 words "<unk>", "</s>", "user", "assistant", "system", "w5" ... "w255".
LoadedModel loadTinyLlama(const test_support::ScratchFolder& scratch);
// The same words over another committed tiny folder (tests/models/data/<name>).
LoadedModel loadTiny(const test_support::ScratchFolder& scratch, const std::string& tinyFolderName);

GenerateParameters greedy(int64_t maxTokens = 16);

// Session options that generate with `parameters`.
inline ChatSession::Options options(GenerateParameters parameters = greedy()) {
  ChatSession::Options o;
  o.generateParameters = std::move(parameters);
  return o;
}

// Every event of a details stream.
std::vector<Generation> drain(AsyncStream<Generation> stream);
const GenerateCompletionInfo* lastInfo(const std::vector<Generation>& events);
std::string joinedText(const std::vector<Generation>& events);

// The error a call throws, or fails the test.
template <class E, class F>
E thrown(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("expected error was not thrown");
}

}  // namespace corlith::session_test
