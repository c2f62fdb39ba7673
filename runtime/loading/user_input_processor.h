// Turning what a caller asks (UserInput) into what a model receives (LMInput).
//
// Processors are immutable values shared between threads; prepare() may be called from several
// threads at once, as far as the objects they wrap allow.
#pragma once

#include <memory>

#include "runtime/loading/message_generator.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input.h"

namespace corlith {

struct LMInput;  // runtime/loading/lm_input.h

class UserInputProcessor {
 public:
  virtual ~UserInputProcessor() = default;
  // Throws the processor's errors (UserInputError, the tokenizer's errors, ...).
  virtual LMInput prepare(const UserInput& input) const = 0;
};

// Renders the prompt with a message generator (clearing image labels the tokenizer would read
// as special tokens, when a tokenizer is given) and hands the messages prompt to `processor`,
// which does the template and tokenization work. Throws only what `processor` throws.
class MessageGeneratorUserInputProcessor : public UserInputProcessor {
 public:
  MessageGeneratorUserInputProcessor(std::shared_ptr<const UserInputProcessor> processor,
                                     std::shared_ptr<const MessageGenerator> messageGenerator,
                                     std::shared_ptr<const Tokenizer> tokenizer = nullptr);

  LMInput prepare(const UserInput& input) const override;

  const std::shared_ptr<const UserInputProcessor>& processor() const { return processor_; }
  const std::shared_ptr<const MessageGenerator>& messageGenerator() const {
    return messageGenerator_;
  }
  const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }

 private:
  std::shared_ptr<const UserInputProcessor> processor_;
  std::shared_ptr<const MessageGenerator> messageGenerator_;
  std::shared_ptr<const Tokenizer> tokenizer_;
};

// For contexts built around prompt tokens given directly, where no user input is ever prepared:
// every prepare() throws UserInputError::notImplemented().
class StandInUserInputProcessor : public UserInputProcessor {
 public:
  LMInput prepare(const UserInput& input) const override;
};

}  // namespace corlith
