/*
 * Renders one channel event as a JSON object: the two fields shared by all events first, then the
 * fields of the action it holds. The event's variant is opened in steps: the outer visit tells
 * response, reasoning and tool calls apart, and for a response an inner visit picks the action.
 * The event itself is only read.
 */
#include "platform/fm/custom_model/generation_channel.h"

#include "platform/fm/custom_model/visiting.h"

namespace corlith::fm::custom {

namespace {

using Channel = LanguageModelExecutorGenerationChannel;

// Builds both halves of the usage in one value; `describe` then lifts "input" and "output" out of
// it, so they sit at the top level of the event and not under a usage key.
JSONValue usageJSON(const Channel::Usage::Input& in, const Channel::Usage::Output& out) {
  return JSONValue::object(
      {{"input", JSONValue::object({{"totalTokenCount", in.totalTokenCount},
                                    {"cachedTokenCount", in.cachedTokenCount}})},
       {"output", JSONValue::object({{"totalTokenCount", out.totalTokenCount},
                                     {"reasoningTokenCount", out.reasoningTokenCount}})}});
}

}  // namespace

JSONValue Channel::Event::describe() const {
  JSONObject o;
  // The label follows `kind`, while the fields below follow the variant in `action`. The factories
  // `response`, `reasoning` and `toolCalls` set the two together; an event filled in by hand must
  // keep them matched.
  o.set("event", kind == Kind::response    ? "response"
                 : kind == Kind::reasoning ? "reasoning"
                                           : "toolCalls");
  o.set("entryID", entryID);
  // A visit must accept each alternative, so a new action type does not compile until it gets a
  // lambda here.
  std::visit(Overloaded{
                 [&](const Response::Action& a) {
                   std::visit(Overloaded{
                                  [&](const Response::AppendText& t) {
                                    o.set("action", "appendText");
                                    o.set("text", t.text);
                                    o.set("segmentID", textOrNull(t.segmentID));
                                    o.set("tokenCount", t.tokenCount);
                                  },
                                  [&](const Response::UpdateUsage& u) {
                                    o.set("action", "updateUsage");
                                    JSONValue usage = usageJSON(u.input, u.output);
                                    o.set("input", usage["input"]);
                                    o.set("output", usage["output"]);
                                    o.set("metadata", u.metadata);
                                  },
                                  [&](const Response::UpdateMetadata& m) {
                                    o.set("action", "updateMetadata");
                                    o.set("metadata", m.metadata);
                                  },
                              },
                              a);
                 },
                 [&](const Reasoning::Action& a) {
                   // `AppendText` is the only alternative of a reasoning action, which is why a
                   // plain `std::get` is enough; with a second one it could throw.
                   const auto& t = std::get<Reasoning::AppendText>(a);
                   o.set("action", "appendText");
                   o.set("text", t.text);
                   o.set("segmentID", textOrNull(t.segmentID));
                   o.set("tokenCount", t.tokenCount);
                 },
                 [&](const ToolCalls::Action& a) {
                   // Two single-alternative variants are unwrapped, the call and then what to add
                   // to it. Both are flattened into one object: "action" is "toolCall" and
                   // "callAction" tells what happens to the call.
                   const auto& call = std::get<ToolCalls::CallAction>(a);
                   const auto& args = std::get<ToolCalls::ToolCall::AppendArguments>(call.action);
                   o.set("action", "toolCall");
                   o.set("id", call.id);
                   o.set("name", call.name);
                   o.set("callAction", "appendArguments");
                   o.set("arguments", args.text);
                   o.set("tokenCount", args.tokenCount);
                 },
             },
             action);
  return o;
}

}  // namespace corlith::fm::custom
