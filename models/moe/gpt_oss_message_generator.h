// GPT-OSS chat messages: role, text and tool metadata as every generator gives them, with an
// assistant message's tool calls cut to its first (the family's template renders one call per
// message).
#pragma once

#include "runtime/loading/message_generator.h"

namespace corlith::gptoss {

class GPTOSSMessageGenerator : public MessageGenerator {
 public:
  GPTOSSMessageGenerator() = default;
  using MessageGenerator::generate;
  TemplateMessage generate(const Chat::Message& message) const override;
};

}  // namespace corlith::gptoss
