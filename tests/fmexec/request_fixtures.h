// Model folders, requests and readers of outcomes shared by the executor's request tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "executor_harness.h"
#include "platform/fm/custom_model/transcript.h"

namespace corlith::test_fmexec {

// The tiny random Qwen3, written once per run under ".../models/tiny-qwen3" (model id
// "models/tiny-qwen3").
const std::filesystem::path& qwenFolder();
// The scripted model; the prompt's last word picks its script:
//   "hello" → Hi there </s>; "calls" → one call of f; "twice" → a call of g, then a refused call;
//   "long" → la la la … forever; "think" → <think> r </think> Hi there </s>.
const std::filesystem::path& scriptedFolder();

// A scripted model with the Harmony control tokens as words: "harmony" → <|channel|> final
// <|message|> Hi ST OP there <|return|>.
const std::filesystem::path& harmonyFolder();

// "<think>" … "</think>" switched by "enable_thinking".
ReasoningConfig thinkFlag(bool defaultOn);

// One prompt, greedy sampling, a fixed request id.
fm::custom::LanguageModelExecutorGenerationRequest promptRequest(
    const std::string& text, std::optional<int64_t> maxTokens = 8);
fm::custom::Transcript::ToolDefinition weatherTool();

std::string action(const JSONValue& line);
// The outcome's error as text ("" without one), for failure messages.
std::string errorText(const Outcome& outcome);
std::vector<JSONValue> ofEvent(const Outcome& outcome, const std::string& event);

// The outcome's error as E, or an empty optional.
template <typename E>
std::optional<E> errorOf(const Outcome& o) {
  if (!o.error) return std::nullopt;
  try {
    std::rethrow_exception(o.error);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

// The first event is the request's metadata: exactly "modelID" and "requestID". Reports through
// gtest assertions.
void expectRequestMetadataFirst(const Outcome& outcome,
                                const fm::custom::LanguageModelExecutorGenerationRequest& request);

}  // namespace corlith::test_fmexec
