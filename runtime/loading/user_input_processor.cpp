/*
 * Turns user input into model input by rendering the prompt through a message generator and
 * passing the result to a wrapped processor. A second processor refuses every input.
 */
#include "runtime/loading/user_input_processor.h"

#include "platform/error/error.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/message_generator_input.h"
#include "runtime/loading/user_input_error.h"

namespace corlith {

MessageGeneratorUserInputProcessor::MessageGeneratorUserInputProcessor(
    std::shared_ptr<const UserInputProcessor> processor,
    std::shared_ptr<const MessageGenerator> messageGenerator,
    std::shared_ptr<const Tokenizer> tokenizer)
    : processor_(std::move(processor)),
      messageGenerator_(std::move(messageGenerator)),
      tokenizer_(std::move(tokenizer)) {
  // The tokenizer may be null, but prepare() dereferences the generator and calls the processor
  // unchecked, so both are tested once here.
  if (!processor_ || !messageGenerator_)
    fatalError("MessageGeneratorUserInputProcessor needs a processor and a message generator");
}

LMInput MessageGeneratorUserInputProcessor::prepare(const UserInput& input) const {
  // The rendered input is a temporary that lives until the wrapped prepare() returns; the caller's
  // input is taken as const and stays unchanged.
  return processor_->prepare(
      renderedWithMessageGenerator(input, *messageGenerator_, tokenizer_.get()));
}

LMInput StandInUserInputProcessor::prepare(const UserInput&) const {
  throw UserInputError::notImplemented();
}

}  // namespace corlith
