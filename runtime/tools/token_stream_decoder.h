// The per-generation decoder from sampled token ids to the events a generation reports.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "runtime/loading/tokenizer.h"
#include "runtime/tools/rejected_tool_call.h"
#include "runtime/tools/stop_string_filter.h"
#include "runtime/tools/tool_call.h"
#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_policy.h"

namespace corlith {

class ToolCallProcessor;

struct TokenStreamEvent {
  enum class Kind { reasoning, response, toolCall, protocolError, rejectedToolCall, stop };
  Kind kind = Kind::response;
  std::string text;  // reasoning, response, protocolError
  std::optional<ToolCall> toolCall;
  std::optional<RejectedToolCall> rejection;

  static TokenStreamEvent reasoning(std::string t) {
    return {Kind::reasoning, std::move(t), {}, {}};
  }
  static TokenStreamEvent response(std::string t) { return {Kind::response, std::move(t), {}, {}}; }
  static TokenStreamEvent call(ToolCall c) { return {Kind::toolCall, {}, std::move(c), {}}; }
  static TokenStreamEvent protocolError(std::string t) {
    return {Kind::protocolError, std::move(t), {}, {}};
  }
  static TokenStreamEvent rejected(RejectedToolCall r) {
    return {Kind::rejectedToolCall, {}, {}, std::move(r)};
  }
  static TokenStreamEvent stop() { return {Kind::stop, {}, {}, {}}; }
  bool operator==(const TokenStreamEvent&) const = default;
};

// Receives events in output order; returns false to refuse further events.
using TokenStreamEmit = std::function<bool(const TokenStreamEvent&)>;

class TokenStreamDecoder {
 public:
  virtual ~TokenStreamDecoder() = default;
  // Token ids the driver adds to its own stop set.
  virtual std::set<int> additionalStopTokenIDs() const { return {}; }
  // Whether the driver pushes the stop token that ended generation before finishing.
  virtual bool receivesStopTokens() const { return false; }
  virtual bool isInsideReasoning() const { return false; }
  virtual int rejectedToolCallCount() const { return 0; }
  virtual int recoveredToolCallCount() const { return 0; }
  // False when generation must end (a stop string was met or an event was refused).
  virtual bool push(int token, const TokenStreamEmit& emit) = 0;
  // Once at the end: flushes held-back text and end-of-output tool-call handling. False when
  // an event was refused.
  virtual bool finish(const TokenStreamEmit& emit) = 0;
};

// Every dialect without a token protocol: detokenize, cut at stop strings, then find tool calls.
class StandardTokenStreamDecoder : public TokenStreamDecoder {
 public:
  StandardTokenStreamDecoder(std::unique_ptr<StreamingDetokenizer> detokenizer,
                             std::shared_ptr<ToolCallProcessor> toolCallProcessor,
                             StopStringFilter stopStringFilter);

  int rejectedToolCallCount() const override;
  int recoveredToolCallCount() const override;
  bool push(int token, const TokenStreamEmit& emit) override;
  bool finish(const TokenStreamEmit& emit) override;

  const std::shared_ptr<ToolCallProcessor>& toolCallProcessor() const { return toolCallProcessor_; }

 private:
  std::unique_ptr<StreamingDetokenizer> detokenizer_;
  std::shared_ptr<ToolCallProcessor> toolCallProcessor_;
  StopStringFilter stopStringFilter_;
};

using StreamingDetokenizerFactory = std::function<std::unique_ptr<StreamingDetokenizer>()>;

// The token-protocol decoder of gpt_oss (Harmony) or tamrel (Velmora) when the tokenizer
// carries that protocol's control tokens; none otherwise (and for every other format). The
// decoder keeps the tokenizer for the life of the generation.
std::unique_ptr<TokenStreamDecoder> makeProtocolTokenStreamDecoder(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
    const std::optional<ToolSpecList>& tools, const std::set<std::string>& stopStrings,
    ToolCallPolicy toolCallPolicy = {});

// The protocol decoder when there is one, otherwise a standard decoder with a fresh
// detokenizer from `makeDetokenizer`, a processor for the format and a stop-string filter.
std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
    const StreamingDetokenizerFactory& makeDetokenizer, const std::optional<ToolSpecList>& tools,
    const std::set<std::string>& stopStrings, ToolCallPolicy toolCallPolicy = {});

}  // namespace corlith
