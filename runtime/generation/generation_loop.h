// The streaming token loop shared by every generation entry point: it asks the iterator for
// tokens, hands them to a loop handler, decides when and why generation stops, and ends the
// stream with exactly one completion record.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/concurrency/async_stream.h"
#include "runtime/generation/generation_events.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/generation/token_iterator_protocol.h"

namespace corlith {

class TokenStreamDecoder;
class Tokenizer;
class ModelConfiguration;

enum class TokenLoopDisposition { proceed, stop, terminated };

// Turns tokens into the stream's events. `emit` yields one event and answers false when the
// stream has terminated.
template <typename Output>
class TokenLoopHandler {
 public:
  using Emit = std::function<bool(Output)>;
  virtual ~TokenLoopHandler() = default;
  virtual std::set<int> additionalStopTokenIDs() const = 0;
  virtual bool receivesStopTokens() const = 0;
  virtual TokenLoopDisposition process(int token, const Emit& emit) = 0;
  // The stop token that ended generation, for handlers that receive stop tokens.
  virtual TokenLoopDisposition processStopToken(int token, const Emit& emit) {
    return process(token, emit);
  }
  virtual void onGenerationEnd(const Emit& emit) = 0;
  virtual Output completionEvent(GenerateCompletionInfo info) = 0;
  virtual int64_t rejectedToolCallCount() const { return 0; }
  virtual int64_t recoveredToolCallCount() const { return 0; }
};

// Text, tool calls and refused calls from a token-stream decoder.
class TextToolTokenLoopHandler : public TokenLoopHandler<Generation> {
 public:
  explicit TextToolTokenLoopHandler(std::unique_ptr<TokenStreamDecoder> decoder);
  ~TextToolTokenLoopHandler() override;
  std::set<int> additionalStopTokenIDs() const override;
  bool receivesStopTokens() const override;
  TokenLoopDisposition process(int token, const Emit& emit) override;
  void onGenerationEnd(const Emit& emit) override;
  Generation completionEvent(GenerateCompletionInfo info) override {
    return Generation::info(info);
  }
  int64_t rejectedToolCallCount() const override;
  int64_t recoveredToolCallCount() const override;

 private:
  std::unique_ptr<TokenStreamDecoder> decoder_;
};

// Raw token ids.
class RawTokenLoopHandler : public TokenLoopHandler<TokenGeneration> {
 public:
  RawTokenLoopHandler(std::set<int> additionalStopTokenIDs = {}, bool receivesStopTokens = false)
      : additional_(std::move(additionalStopTokenIDs)), receives_(receivesStopTokens) {}
  std::set<int> additionalStopTokenIDs() const override { return additional_; }
  bool receivesStopTokens() const override { return receives_; }
  TokenLoopDisposition process(int token, const Emit& emit) override {
    return emit(TokenGeneration::token(token)) ? TokenLoopDisposition::proceed
                                               : TokenLoopDisposition::terminated;
  }
  void onGenerationEnd(const Emit&) override {}
  TokenGeneration completionEvent(GenerateCompletionInfo info) override {
    return TokenGeneration::info(info);
  }

 private:
  std::set<int> additional_;
  bool receives_;
};

// Records the generated tokens (stop tokens included) when asked to.
struct GeneratedTokenRecord {
  bool recording = false;
  std::vector<int> tokens;
};

struct GenerationLoopSettings {
  int64_t promptTokenCount = 0;
  std::set<int> stopTokenIds;  // the model's stop set (without the handler's own)
  std::optional<int> unknownTokenId;
  bool includeStopToken = false;
  bool recordTokens = false;
  GenerationExecutor executor;  // null: the shared executor
};

template <typename Output>
struct GenerationLoopTask {
  AsyncStream<Output> stream;
  // Resolves when the loop, its flush and the device synchronisation are complete.
  std::shared_future<GeneratedTokenRecord> completion;
};

// Starts the loop on the executor and returns at once. Dropping the stream cancels the loop.
template <typename Output>
GenerationLoopTask<Output> generateLoopTask(std::unique_ptr<TokenIteratorProtocol> iterator,
                                            std::unique_ptr<TokenLoopHandler<Output>> handler,
                                            GenerationLoopSettings settings);

// The configuration's end-of-sequence ids, the tokenizer's end token, and the ids of the
// configuration's extra end-of-sequence tokens the tokenizer knows.
std::set<int> buildStopTokenIds(const ModelConfiguration& configuration,
                                const Tokenizer& tokenizer);

}  // namespace corlith
