// What a generation hands back: streamed events and the final statistics record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/tools/rejected_tool_call.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

struct SpeculativeDecodingTelemetry;  // round counters of a speculative iterator

enum class GenerateStopReason { stop, length, cancelled };
enum class GenerateDisposition { more, stop };

const char* stopReasonName(GenerateStopReason reason);

struct GenerateCompletionInfo {
  int64_t promptTokenCount = 0;
  int64_t cachedPromptTokenCount = 0;
  int64_t generationTokenCount = 0;
  double promptTime = 0;    // seconds to the first generated token
  double generateTime = 0;  // seconds from the first generated token to the end
  GenerateStopReason stopReason = GenerateStopReason::stop;
  std::optional<int64_t> proposedDraftTokens;
  std::optional<int64_t> acceptedDraftTokens;
  std::optional<std::string> passthroughReason;
  std::shared_ptr<const SpeculativeDecodingTelemetry> speculativeDecodingTelemetry;
  int64_t rejectedToolCallCount = 0;
  int64_t recoveredToolCallCount = 0;

  int64_t totalPromptTokenCount() const { return promptTokenCount + cachedPromptTokenCount; }
  double cacheEfficiency() const;
  double promptTokensPerSecond() const {
    return static_cast<double>(promptTokenCount) / promptTime;
  }
  double tokensPerSecond() const {
    return static_cast<double>(generationTokenCount) / generateTime;
  }
  // Two or three lines: prompt, generation and (with a reused cache) cache statistics,
  // numbers formatted in the current C++ global locale.
  std::string summary() const;
};

// One streamed event: a text chunk, the final record, a tool call or a refused tool call.
class Generation {
 public:
  static Generation chunk(std::string text) { return Generation(std::move(text)); }
  static Generation info(GenerateCompletionInfo info) { return Generation(std::move(info)); }
  static Generation toolCall(ToolCall call) { return Generation(std::move(call)); }
  static Generation rejectedToolCall(RejectedToolCall r) { return Generation(std::move(r)); }

  const std::string* chunk() const { return std::get_if<std::string>(&v_); }
  const GenerateCompletionInfo* info() const { return std::get_if<GenerateCompletionInfo>(&v_); }
  const ToolCall* toolCall() const { return std::get_if<ToolCall>(&v_); }
  const RejectedToolCall* rejectedToolCall() const { return std::get_if<RejectedToolCall>(&v_); }

  static std::vector<Generation> collect(std::optional<std::vector<Generation>> list,
                                         Generation event);

 private:
  template <typename T>
  explicit Generation(T v) : v_(std::move(v)) {}
  std::variant<std::string, GenerateCompletionInfo, ToolCall, RejectedToolCall> v_;
};

// Raw token ids and the final record.
class TokenGeneration {
 public:
  static TokenGeneration token(int64_t id) { return TokenGeneration(id); }
  static TokenGeneration info(GenerateCompletionInfo info) {
    return TokenGeneration(std::move(info));
  }
  std::optional<int64_t> token() const {
    if (auto* t = std::get_if<int64_t>(&v_)) return *t;
    return std::nullopt;
  }
  const GenerateCompletionInfo* info() const { return std::get_if<GenerateCompletionInfo>(&v_); }
  static std::vector<TokenGeneration> collect(std::optional<std::vector<TokenGeneration>> list,
                                              TokenGeneration event);

 private:
  template <typename T>
  explicit TokenGeneration(T v) : v_(std::move(v)) {}
  std::variant<int64_t, GenerateCompletionInfo> v_;
};

}  // namespace corlith
