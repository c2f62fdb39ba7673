/*
 * Generates text under a JSON schema's grammar and streams it while decoding goes on. The guided
 * loop hands each chunk to a consumer thread, which writes it to the channel. The consumer lives
 * in an inner scope and is drained before the closing usage or incomplete-output marker is sent,
 * so that event cannot overtake text.
 */
#include "fm-executor/executor/schema_generation.h"

#include <thread>

#include "fm-executor/executor/guided_run.h"
#include "fm-executor/guided/guided_generation_error.h"
#include "platform/concurrency/async_stream.h"
#include "platform/concurrency/cancellation.h"
#include "platform/concurrency/task_local.h"

namespace corlith {

namespace {
// Sends the loop's chunks in the order produced, on its own thread, so the loop never waits for
// the channel. It sees the request's observer, as a child task would.
class ChunkConsumer {
 public:
  ChunkConsumer(ExecutorChannel& channel, std::string entryID) {
    auto [stream, continuation] = AsyncStream<std::string>::make();
    continuation_.emplace(continuation);
    // The channel is captured by reference and must outlive the thread, which the join in the
    // destructor sees to. The bindings are captured on the constructing thread, before the new one
    // starts.
    thread_ = std::thread([&channel, entryID = std::move(entryID), stream = std::move(stream),
                           bindings = TaskLocalBindings::capture()]() mutable {
      TaskLocalBindings::Scope scope(std::move(bindings));
      while (auto chunk = stream.next()) emitResponseText(*chunk, entryID, channel);
    });
  }
  ~ChunkConsumer() { finishAndWait(); }

  void yield(std::string chunk) { continuation_->yield(std::move(chunk)); }
  // Every chunk yielded so far is sent when this returns.
  void finishAndWait() {
    // Makes a second call do nothing: the destructor calls this again after the explicit wait in
    // runSchemaGeneration.
    if (!thread_.joinable()) return;
    // Must precede the join, or the thread would stay in next() waiting for a chunk that never
    // comes.
    continuation_->finish();
    thread_.join();
  }

 private:
  std::optional<AsyncStream<std::string>::Continuation> continuation_;
  std::thread thread_;
};
}  // namespace

void runSchemaGeneration(const std::string& schemaJSON, const LMInput& input,
                         const ModeRequest& request, const ModelContext& context,
                         ExecutorChannel& channel) {
  GuidedGrammar grammar =
      GuidedGrammar::fromModelCache(request.cacheKey, ConstraintKind::json, schemaJSON, context);
  int64_t limit = request.tokenLimit();
  int64_t estimate = completionEstimate(schemaJSON, *context.tokenizer, limit);
  GuidedGenerationOptions options =
      guidedLoopOptions(limit, grammar, GuidedReserves::forBudget(limit, estimate));

  int64_t generated = 0;
  bool incomplete = false;
  {
    ChunkConsumer consumer(channel, request.responseEntryID);
    try {
      generated = runGuidedLoop(input, context, *grammar.constraint, options,
                                [&](const std::string& chunk) {
                                  consumer.yield(chunk);
                                  return recordGuidedEmit();
                                });
    } catch (const GuidedGenerationError& e) {
      if (e.kind() != GuidedGenerationError::Kind::incompleteOutput) throw;
      incomplete = true;
    }
    // Read before the wait, so a cancellation that arrives while the last chunks drain does not
    // turn a finished run into a cancelled one.
    bool cancelled = isTaskCancelled();
    consumer.finishAndWait();
    if (cancelled) throw CancellationError();
  }

  if (incomplete) {
    emitMetadata(JSONObject{{"incompleteOutput", true}}, request.responseEntryID, channel);
    return;
  }
  emitUsage(guidedUsage(promptTokenCount(input), 0, generated), request.responseEntryID, channel);
}

}  // namespace corlith
