/*
 * Turns a user prompt into model input. prepare() has the message generator build messages, which
 * the tokenizer renders through its chat template; a TokenizerError there switches to joining the
 * message texts and encoding them plainly. The members are set once in the constructor and only
 * read afterwards.
 */
#include "models/llm_user_input_processor.h"

#include "platform/log/log.h"
#include "runtime/loading/lm_input.h"

namespace corlith {

namespace mx = mlx::core;

const char* const kMissingChatTemplateNotice =
    "No chat template was included or provided, so converting messages to simple text format. This "
    "is not "
    "optimal for model performance, so applications should provide a chat template if none is "
    "included with "
    "the model.";

LLMUserInputProcessor::LLMUserInputProcessor(
    std::shared_ptr<const Tokenizer> tokenizer, ModelConfiguration configuration,
    std::shared_ptr<const MessageGenerator> messageGenerator)
    : tokenizer_(std::move(tokenizer)),
      configuration_(std::move(configuration)),
      messageGenerator_(std::move(messageGenerator)) {}

LMInput LLMUserInputProcessor::prepare(const UserInput& input) const {
  auto messages = messageGenerator_->generate(input);
  std::vector<int> tokens;
  // generate() stays outside the try, so its errors reach the caller instead of starting the
  // fallback.
  try {
    tokens = tokenizer_->applyChatTemplate(messages, input.tools, input.additionalContext);
  } catch (const TokenizerError&) {
    log::notice(kMissingChatTemplateNotice);
    std::string text;
    bool first = true;
    for (const auto& m : messages) {
      const JSONValue* content = m.find("content");
      if (!content || !content->isString()) continue;
      // The flag, unlike a test for empty text, counts an empty first message: contents "" and
      // "Hi" give "\n\nHi".
      if (!first) text += "\n\n";
      text += content->asString();
      first = false;
    }
    tokens = tokenizer_->encode(text);
  }
  return LMInput(mx::array(tokens.data(), {static_cast<int>(tokens.size())}, mx::int32));
}

}  // namespace corlith
