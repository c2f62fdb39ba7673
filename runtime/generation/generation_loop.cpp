/*
 * Runs a generation as one job on an executor and reports it through an async stream. The calling
 * side builds the stream, a stop source and a promise; the job then pulls tokens from the iterator
 * one at a time, checks each against the stop set and lets the handler turn the others into
 * events. Once pulling ends, the iterator is finalised, the handler flushes, and the completion
 * event follows, because its tool-call counters must be read after the flush. Cancellation is
 * noticed by polling both the stop source and the stream's terminated state.
 */
#include "runtime/generation/generation_loop.h"

#include <mlx/mlx.h>

#include <chrono>

#include "platform/concurrency/cancellation.h"
#include "platform/log/log.h"
#include "runtime/generation/generation_clock.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith {

namespace {
const log::Logger& protocolLogger() {
  static const log::Logger* logger = new log::Logger("tesserix", "TokenStreamProtocol");
  return *logger;
}
}  // namespace

// --- text and tool handler ------------------------------------------------------------------

TextToolTokenLoopHandler::TextToolTokenLoopHandler(std::unique_ptr<TokenStreamDecoder> decoder)
    : decoder_(std::move(decoder)) {}
// Defined here because the header only forward-declares TokenStreamDecoder, and destroying the
// unique_ptr needs the complete type.
TextToolTokenLoopHandler::~TextToolTokenLoopHandler() = default;

std::set<int> TextToolTokenLoopHandler::additionalStopTokenIDs() const {
  return decoder_->additionalStopTokenIDs();
}
bool TextToolTokenLoopHandler::receivesStopTokens() const { return decoder_->receivesStopTokens(); }
int64_t TextToolTokenLoopHandler::rejectedToolCallCount() const {
  return decoder_->rejectedToolCallCount();
}
int64_t TextToolTokenLoopHandler::recoveredToolCallCount() const {
  return decoder_->recoveredToolCallCount();
}

namespace {
// Maps one decoder event to the stream; returns the disposition it calls for.
TokenLoopDisposition mapEvent(const TokenStreamEvent& event,
                              const TokenLoopHandler<Generation>::Emit& emit) {
  // A refused emit means the stream has ended, which is kept apart from stop so that runLoop can
  // report cancelled instead of a normal end.
  auto yielded = [](bool ok) {
    return ok ? TokenLoopDisposition::proceed : TokenLoopDisposition::terminated;
  };
  switch (event.kind) {
    // Reasoning text is dropped without being emitted, and generation goes on.
    case TokenStreamEvent::Kind::reasoning:
      return TokenLoopDisposition::proceed;
    case TokenStreamEvent::Kind::response:
      return yielded(emit(Generation::chunk(event.text)));
    case TokenStreamEvent::Kind::toolCall:
      return yielded(emit(Generation::toolCall(*event.toolCall)));
    case TokenStreamEvent::Kind::rejectedToolCall:
      return yielded(emit(Generation::rejectedToolCall(*event.rejection)));
    // A protocol error goes to the log, not to the consumer, and does not end generation.
    case TokenStreamEvent::Kind::protocolError:
      protocolLogger().error(event.text);
      return TokenLoopDisposition::proceed;
    case TokenStreamEvent::Kind::stop:
      return TokenLoopDisposition::stop;
  }
  return TokenLoopDisposition::proceed;
}
}  // namespace

// One token may yield several events or none. The callback can only answer go on or not, so the
// captured disposition remembers whether it was a stop or a terminated stream. If push answers
// false although the last event said proceed, the result is terminated, which runLoop reports as
// cancelled.
TokenLoopDisposition TextToolTokenLoopHandler::process(int token, const Emit& emit) {
  TokenLoopDisposition disposition = TokenLoopDisposition::proceed;
  bool more = decoder_->push(token, [&](const TokenStreamEvent& event) {
    disposition = mapEvent(event, emit);
    return disposition == TokenLoopDisposition::proceed;
  });
  if (disposition != TokenLoopDisposition::proceed) return disposition;
  return more ? TokenLoopDisposition::proceed : TokenLoopDisposition::terminated;
}

// Passes on what the decoder still holds. The disposition serves only to tell the decoder whether
// to go on, since runLoop has already fixed the stop reason by now.
void TextToolTokenLoopHandler::onGenerationEnd(const Emit& emit) {
  decoder_->finish([&](const TokenStreamEvent& event) {
    return mapEvent(event, emit) == TokenLoopDisposition::proceed;
  });
}

// --- the loop -------------------------------------------------------------------------------

namespace {

template <typename Output>
GeneratedTokenRecord runLoop(TokenIteratorProtocol& iterator, TokenLoopHandler<Output>& handler,
                             const GenerationLoopSettings& settings,
                             const typename AsyncStream<Output>::Continuation& continuation,
                             const StopToken& stop) {
  GeneratedTokenRecord record;
  record.recording = settings.recordTokens;
  auto emit = [&](Output event) { return continuation.yield(std::move(event)); };
  typename TokenLoopHandler<Output>::Emit emitFn = emit;

  double t0 = steadySeconds();
  double firstTokenDelay = 0, reference = t0;
  bool sawToken = false;
  int64_t count = 0;
  std::set<int> stops = settings.stopTokenIds;
  // The handler's own stop ids join a local copy of the model's set, so both kinds end the loop
  // through the same check.
  for (int id : handler.additionalStopTokenIDs()) stops.insert(id);

  std::optional<GenerateStopReason> reason;
  auto cancelled = [&] { return stop.stop_requested() || continuation.isTerminated(); };

  // A job cancelled while it waited in the queue pulls no token, but still runs the ending below
  // with a count of 0.
  if (!cancelled()) {
    while (true) {
      std::optional<int> token = iterator.next();
      if (!token) break;
      // Recorded before the stop check, so the record can be longer than the count: two ordinary
      // tokens and an excluded stop token give three recorded tokens and a count of 2.
      if (record.recording) record.tokens.push_back(*token);
      if (!sawToken) {
        sawToken = true;
        double t = steadySeconds();
        firstTokenDelay = t - t0;
        // Generation time is measured from the first token, so the wait for that token counts as
        // prompt time. With no token at all, reference stays at t0.
        reference = t;
      }
      bool isUnknown = settings.unknownTokenId && *token == *settings.unknownTokenId;
      bool inStopSet = stops.count(*token) != 0;
      if (isUnknown || inStopSet) {
        bool receives = handler.receivesStopTokens();
        if (!settings.includeStopToken) {
          // An excluded stop token does not raise count, and the iterator is told to discard it as
          // well.
          iterator.discardGeneratedToken();
          // Here the handler sees only members of the stop set; an unknown token outside it ends
          // the loop unseen. The including branch below makes no such distinction.
          if (receives && inStopSet) {
            auto d = handler.processStopToken(*token, emitFn);
            // The loop is ending anyway, so proceed and stop both become a stop reason; only a
            // terminated stream turns it into cancelled.
            reason = d == TokenLoopDisposition::terminated ? GenerateStopReason::cancelled
                                                           : GenerateStopReason::stop;
          } else {
            reason = GenerateStopReason::stop;
          }
        } else {
          ++count;
          // A raw stream always carries the stop token when asked to include it.
          bool raw = std::is_same_v<Output, TokenGeneration>;
          if (receives || raw) {
            auto d = handler.processStopToken(*token, emitFn);
            reason = d == TokenLoopDisposition::terminated ? GenerateStopReason::cancelled
                                                           : GenerateStopReason::stop;
          } else {
            reason = GenerateStopReason::stop;
          }
        }
        break;
      }
      // Counted before the handler runs, so a token on which the handler itself asks to stop is
      // still part of the count.
      ++count;
      auto d = handler.process(*token, emitFn);
      if (d == TokenLoopDisposition::stop) {
        reason = GenerateStopReason::stop;
        break;
      }
      if (d == TokenLoopDisposition::terminated) {
        reason = GenerateStopReason::cancelled;
        break;
      }
      // Leaves reason empty on purpose; the block after the loop asks cancelled() again and fills
      // it in.
      if (cancelled()) break;
    }
  }
  // Reached when the iterator ran dry or the loop was cancelled. Length needs a limit that was
  // really reached: with a maximum of 5, a tokenCount of 5 gives length, while an iterator that
  // ends at 3, or one without a limit, gives cancelled.
  if (!reason) {
    auto max = iterator.maxTokens();
    if (cancelled() || !max || iterator.tokenCount() < *max)
      reason = GenerateStopReason::cancelled;
    else
      reason = GenerateStopReason::length;
  }

  // Finalising is an optional interface, found by cast. It comes before the statistics and
  // telemetry are read from the same iterator.
  if (auto* finalizing = dynamic_cast<GenerationFinalizingTokenIterator*>(&iterator))
    finalizing->finalizeGeneration();
  handler.onGenerationEnd(emitFn);
  double end = steadySeconds();

  GenerateCompletionInfo info;
  info.promptTokenCount = settings.promptTokenCount;
  info.cachedPromptTokenCount = 0;
  info.generationTokenCount = count;
  // With t0 at 10.0, the first token at 10.2, the end at 11.2 and a prefill of 0.5, promptTime is
  // 0.7 and generateTime is 1.0.
  info.promptTime = firstTokenDelay + iterator.promptPrefillTime();
  info.generateTime = end - reference;
  info.stopReason = *reason;
  if (auto* mtp = dynamic_cast<MTPStatsCollecting*>(&iterator)) {
    info.proposedDraftTokens = mtp->proposedDraftTokens();
    info.acceptedDraftTokens = mtp->acceptedDraftTokens();
    info.passthroughReason = mtp->passthroughReason();
  }
  info.speculativeDecodingTelemetry = iterator.speculativeDecodingTelemetry();
  info.rejectedToolCallCount = handler.rejectedToolCallCount();
  info.recoveredToolCallCount = handler.recoveredToolCallCount();
  continuation.yield(handler.completionEvent(info));
  // Waits for outstanding device work before the stream is finished and the record returned, so
  // neither signal arrives ahead of it.
  mlx::core::synchronize();
  continuation.finish();
  return record;
}

}  // namespace

// Takes ownership of the iterator and the handler. The promise receives the record that runLoop
// returns, or its exception, which completion.get() then rethrows to the waiter.
template <typename Output>
GenerationLoopTask<Output> generateLoopTask(std::unique_ptr<TokenIteratorProtocol> iterator,
                                            std::unique_ptr<TokenLoopHandler<Output>> handler,
                                            GenerationLoopSettings settings) {
  auto [stream, continuation] = AsyncStream<Output>::make();
  auto stopSource = std::make_shared<StopSource>();
  // The consumer going away cancels the loop; the loop finishing the stream does nothing.
  continuation.setOnTermination([stopSource](StreamTermination how) {
    if (how == StreamTermination::cancelled) stopSource->request_stop();
  });
  auto promise = std::make_shared<std::promise<GeneratedTokenRecord>>();
  std::shared_future<GeneratedTokenRecord> completion = promise->get_future().share();
  GenerationExecutor executor = settings.executor ? settings.executor : sharedGenerationExecutor();
  // The job owns the iterator and the handler; shared_ptr keeps std::function copyable.
  std::shared_ptr<TokenIteratorProtocol> it(std::move(iterator));
  std::shared_ptr<TokenLoopHandler<Output>> h(std::move(handler));
  // The continuation needs an init-capture because C++17 lambdas cannot capture a structured
  // binding by name. The lambda is mutable so that the job can reset its own pointers at the end.
  executor->async([it, h, settings, continuation = continuation, stopSource, promise]() mutable {
    TaskCancellationScope scope(stopSource->get_token());
    try {
      promise->set_value(runLoop<Output>(*it, *h, settings, continuation, stopSource->get_token()));
    } catch (...) {
      // The loop reports through the stream; a failure here ends it without a record.
      continuation.finish();
      promise->set_exception(std::current_exception());
    }
    // Release the model's caches and arrays on the thread that made them.
    it.reset();
    h.reset();
  });
  return {std::move(stream), std::move(completion)};
}

// The template body lives in this source file, so an output type without an instantiation here
// fails at link time.
template GenerationLoopTask<Generation> generateLoopTask<Generation>(
    std::unique_ptr<TokenIteratorProtocol>, std::unique_ptr<TokenLoopHandler<Generation>>,
    GenerationLoopSettings);
template GenerationLoopTask<TokenGeneration> generateLoopTask<TokenGeneration>(
    std::unique_ptr<TokenIteratorProtocol>, std::unique_ptr<TokenLoopHandler<TokenGeneration>>,
    GenerationLoopSettings);

}  // namespace corlith
