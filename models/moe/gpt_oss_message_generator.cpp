/*
 * Trims the base generator's message to its first tool call when the list holds several and starts
 * with an object; otherwise returns it unchanged.
 */
#include "models/moe/gpt_oss_message_generator.h"

namespace corlith::gptoss {

TemplateMessage GPTOSSMessageGenerator::generate(const Chat::Message& message) const {
  auto out = MessageGenerator::generate(message);
  const JSONValue* calls = out.find("tool_calls");
  if (calls && calls->isArray() && calls->asArray().size() > 1 &&
      calls->asArray().front().isObject())
    out.set("tool_calls", JSONArray{calls->asArray().front()});
  return out;
}

}  // namespace corlith::gptoss
