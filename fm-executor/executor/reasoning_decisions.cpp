/*
 * Interprets the reasoning level, inspects the end of a prompt and logs rejected tool calls for
 * the generation modes.
 */
#include "fm-executor/executor/reasoning_decisions.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cctype>

#include "platform/log/log.h"
#include "runtime/generation/reasoning_event_emitter.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace mx = mlx::core;

std::optional<bool> thinkingEnabled(
    const std::optional<fm::custom::ContextOptions::ReasoningLevel>& level) {
  using Kind = fm::custom::ContextOptions::ReasoningLevel::Kind;
  if (!level) return std::nullopt;
  if (level->kind != Kind::custom) return true;
  std::string text(tooltext::trim(level->customText));
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF. A custom level " No_Think " becomes "no_think" and returns false.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text != "no_think";
}

bool reasoningPrimedInside(const LMInput& input, const ReasoningConfig& config,
                           const Tokenizer& tokenizer) {
  static constexpr size_t tailLength = 64;
  // Flattening drops any batch dimension, and the cast matches the int32 pointer read below. MLX
  // is lazy, so eval must run before data().
  mx::array flat = mx::astype(mx::flatten(input.text.tokens), mx::int32);
  mx::eval(flat);
  const int32_t* data = flat.data<int32_t>();
  size_t count = flat.size();
  // With 100 tokens the tail starts at 36; with 10 it starts at 0.
  size_t start = count > tailLength ? count - tailLength : 0;
  std::vector<int> tail(data + start, data + count);
  return ReasoningEventEmitter::promptEndsInsideReasoning(tokenizer.decode(tail, false), config);
}

const log::Logger& executorProtocolLogger() {
  // Never deleted, so it stays usable during static destruction.
  static const log::Logger* logger =
      new log::Logger("com.corlith.fm-executor", "TokenStreamProtocol");
  return *logger;
}

void logRejectedToolCall(const RejectedToolCall& rejection) {
  std::string line = "rejected tool call: reason=";
  line += RejectedToolCall::rawValue(rejection.reason());
  line += " tool=";
  line += rejection.toolName().value_or("<unknown>");
  executorProtocolLogger().error(line);
}

}  // namespace corlith
