// The input processor of every loaded text model: the model's message generator turns the
// prompt into chat-template messages, the tokenizer's chat template renders and tokenizes them.
// Immutable; prepare() may run on any thread as far as the tokenizer allows.
#pragma once

#include <memory>

#include "runtime/loading/message_generator.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input_processor.h"

namespace corlith {

// The notice given when a tokenizer has no chat template and plain text is used instead.
extern const char* const kMissingChatTemplateNotice;

class LLMUserInputProcessor : public UserInputProcessor {
 public:
  LLMUserInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                        ModelConfiguration configuration,
                        std::shared_ptr<const MessageGenerator> messageGenerator);

  // One-dimensional token ids, no mask, no media. Without a chat template: a notice (through
  // log::notice), then the string "content" values joined by a blank line, encoded with special
  // tokens. Other errors pass through unchanged.
  LMInput prepare(const UserInput& input) const override;

  const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }
  const ModelConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<const MessageGenerator>& messageGenerator() const {
    return messageGenerator_;
  }

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  ModelConfiguration configuration_;
  std::shared_ptr<const MessageGenerator> messageGenerator_;
};

}  // namespace corlith
