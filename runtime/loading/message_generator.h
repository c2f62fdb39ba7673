// Message generators: turn chat messages, or a whole user input, into the template messages a
// chat template consumes. Generators hold no state and are safe from any thread.
//
// A conformer that replaces one overload of `generate` should bring the others into scope
// (`using MessageGenerator::generate;`).
#pragma once

#include <vector>

#include "runtime/loading/chat.h"
#include "runtime/loading/tokenizer.h"  // TemplateMessage
#include "runtime/loading/user_input.h"

namespace corlith {

class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;

  // Text: one user message; messages: returned unchanged; chat: generate(messages).
  virtual std::vector<TemplateMessage> generate(const UserInput& input) const;
  // Each message through this generator's generate(message), in order.
  virtual std::vector<TemplateMessage> generate(const std::vector<Chat::Message>& messages) const;
  // {"role", "content"} plus the tool metadata; no keys for media.
  virtual TemplateMessage generate(const Chat::Message& message) const;

  // Adds "tool_calls" (also an empty list), or "tool_call_id" and "name" (each when present),
  // from the message's tool, whatever its role.
  static void addToolMetadata(TemplateMessage& templateMessage, const Chat::Message& message);
  // The content as a list of parts ({"type": "text", ...}, {"type": "image"}, ...) in the
  // layout's order. A label that holds a marker character is left out with a warning.
  static std::vector<TemplateMessage> contentParts(const Chat::Message& message,
                                                   MessageContentLayout layout);
};

class DefaultMessageGenerator : public MessageGenerator {
 public:
  DefaultMessageGenerator() = default;
};

// Drops system messages (not merged into another message). A messages prompt still passes
// through unchanged, and a single message handed to generate(message) is still rendered.
class NoSystemMessageGenerator : public MessageGenerator {
 public:
  NoSystemMessageGenerator() = default;
  using MessageGenerator::generate;
  std::vector<TemplateMessage> generate(const std::vector<Chat::Message>& messages) const override;
};

}  // namespace corlith
