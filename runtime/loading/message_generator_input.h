// What a processor placed behind a message generator receives: the input with its prompt
// rendered as template messages.
#pragma once

#include "runtime/loading/message_generator.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input.h"

namespace corlith {

// With a tokenizer, image labels it reads as special tokens are cleared first (with a
// warning). The result's prompt is `messages` with the generator's rendering; its media,
// tools, additional context and processing are those of the (cleaned) input. Never fails.
UserInput renderedWithMessageGenerator(const UserInput& input, const MessageGenerator& generator,
                                       const Tokenizer* tokenizer = nullptr);

}  // namespace corlith
