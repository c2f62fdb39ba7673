#include "runtime/loading/message_generator_input.h"

namespace corlith {

UserInput renderedWithMessageGenerator(const UserInput& input, const MessageGenerator& generator,
                                       const Tokenizer* tokenizer) {
  UserInput out = tokenizer ? input.removingSpecialTokenLabels(*tokenizer) : input;
  auto messages = generator.generate(out);
  // A messages prompt keeps the media lists, so the cleaned lists carry over as they are.
  out.setPrompt(UserInput::Prompt::messages(std::move(messages)));
  return out;
}

}  // namespace corlith
