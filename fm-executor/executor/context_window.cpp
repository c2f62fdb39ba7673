/*
 * Reads the context length a model's configuration states and refuses prompts that fill it. The
 * two halves are joined by an optional window: whatever cannot be read becomes no window, and no
 * window means no check.
 */
#include "fm-executor/executor/context_window.h"

#include "platform/fm/custom_model/language_model_error.h"
#include "platform/json/json.h"

namespace corlith {

std::optional<int64_t> statedContextWindow(const std::optional<std::string>& configData) {
  if (!configData) return std::nullopt;
  JSONValue config;
  try {
    config = parseJSON5(*configData);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const JSONValue* record :
       {static_cast<const JSONValue*>(&config), config.find("text_config")}) {
    // A missing "text_config" gives a null record. An unusable value at the top level does not end
    // the search; the nested record is still tried.
    if (record == nullptr) continue;
    const JSONValue* value = record->find("max_position_embeddings");
    // The upper bound lies just under the int64 maximum, so the cast cannot overflow.
    if (value && value->isWholeNumber() && value->asDouble() >= 1 && value->asDouble() < 9.2e18)
      return static_cast<int64_t>(value->asDouble());
  }
  return std::nullopt;
}

void requirePromptFitsContext(const LMInput& input, std::optional<int64_t> window) {
  const int64_t tokens = input.text.cacheSequenceLength();
  // With a window of 4096, a prompt of 4095 tokens passes with one position left, and one of 4096
  // throws.
  if (!window || tokens < *window) return;
  throw fm::custom::LanguageModelError::make(
      "contextSizeExceeded",
      {"The prompt is " + std::to_string(tokens) + " tokens long and the model's context holds " +
           std::to_string(*window) +
           " tokens: nothing is left for the answer. Shorten the conversation.",
       {}});
}

}  // namespace corlith
