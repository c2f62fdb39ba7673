/*
 * Converts a request's chat messages into a framework transcript plus the prompt to send next.
 * build() makes two passes: the first joins the system and developer texts into the instructions
 * entry, the second turns the other messages into entries in their order. A map of unanswered
 * calls ties calls to outputs: toolCall() adds an id with its function name, and the matching tool
 * message removes it.
 */
#include "system-model/apple_transcript.h"

#include <map>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "platform/uuid/uuid_string.h"
#include "system-model/apple_request_contract.h"
#include "system-model/bridge_input.h"

namespace corlith::AppleTranscript {

namespace {

std::string contentOf(const JSONValue& message) {
  const JSONValue* c = message.find("content");
  return c && c->isString() ? c->asString() : std::string();
}

std::vector<fm::Transcript::Segment> textSegments(std::string content) {
  return {fm::Transcript::TextSegment{makeUUIDString(), std::move(content)}};
}

fm::Transcript::ToolCall toolCall(const JSONValue& element,
                                  std::map<std::string, std::string>& pending) {
  const JSONValue* id = element.find("id");
  const JSONValue* function = element.find("function");
  if (!id || !id->isString() || !function || !function->isObject()) throw BridgeInput::invalid();
  const JSONValue* name = function->find("name");
  if (!name || !name->isString()) throw BridgeInput::invalid();
  std::string arguments;
  const JSONValue* args = function->find("arguments");
  // Arguments sent as a string are used unchanged. Others are written with sorted keys, so the
  // text does not depend on key order, and absent arguments become an empty object.
  if (args && args->isString()) {
    arguments = args->asString();
  } else {
    JSONWriteOptions sorted;
    sorted.sortKeys = true;
    arguments = writeJSON(args ? *args : JSONValue::object(), sorted);
  }
  // Call ids are keys: canonically equivalent spellings name the same call.
  pending[unicode::nfc(id->asString())] = name->asString();
  return {id->asString(), name->asString(), fm::GeneratedContent::fromJSON(arguments)};
}

}  // namespace

Built build(const JSONArray& messages, const std::vector<std::shared_ptr<HostTool>>& tools) {
  std::string instructions;
  bool first = true;
  for (const auto& m : messages) {
    const JSONValue* role = m.find("role");
    if (!role || !role->isString()) continue;
    if (role->asString() != "system" && role->asString() != "developer") continue;
    const JSONValue* c = m.find("content");
    if (!c || !c->isString()) continue;
    // Tests a flag, not whether the text is empty, so an empty first message still gets its
    // separator.
    if (!first) instructions += "\n\n";
    instructions += c->asString();
    first = false;
  }

  std::vector<fm::Transcript::Entry> entries;
  // Added even without system text, because this entry also carries the tool definitions.
  fm::Transcript::Instructions head{makeUUIDString(), textSegments(instructions), {}};
  for (const auto& tool : tools) head.toolDefinitions.emplace_back(*tool);
  entries.emplace_back(std::move(head));

  std::map<std::string, std::string> pending;
  // Stays in place when the last message is not from the user, for example when the request ends
  // with a tool output.
  std::string prompt = kContinuePrompt;
  for (size_t i = 0; i < messages.size(); ++i) {
    const JSONValue& m = messages[i];
    const JSONValue* roleValue = m.find("role");
    if (!roleValue || !roleValue->isString()) throw BridgeInput::invalid();
    const std::string& role = roleValue->asString();
    std::string content = contentOf(m);
    if (role == "system" || role == "developer") continue;
    if (role == "user") {
      // The final user message becomes the prompt and gets no entry, so it does not appear twice.
      if (i + 1 == messages.size()) {
        prompt = std::move(content);
        break;
      }
      entries.emplace_back(fm::Transcript::Prompt{
          makeUUIDString(), textSegments(std::move(content)),
          AppleRequestContract::generationOptions(std::nullopt, std::nullopt), std::nullopt});
    } else if (role == "assistant") {
      if (!content.empty())
        entries.emplace_back(
            fm::Transcript::Response{makeUUIDString(), {}, textSegments(std::move(content))});
      const JSONValue* calls = m.find("tool_calls");
      if (calls && calls->isArray() && !calls->asArray().empty()) {
        const auto& arr = calls->asArray();
        bool allObjects = true;
        for (const auto& c : arr) allObjects = allObjects && c.isObject();
        // Calls are taken as a group or not at all: one element that is not an object leaves them
        // all out.
        if (allObjects) {
          fm::Transcript::ToolCalls group{makeUUIDString(), {}};
          for (const auto& c : arr) group.calls.push_back(toolCall(c, pending));
          entries.emplace_back(std::move(group));
        }
      }
    } else if (role == "tool") {
      const JSONValue* callID = m.find("tool_call_id");
      if (!callID || !callID->isString()) throw BridgeInput::invalid();
      auto it = pending.find(unicode::nfc(callID->asString()));
      // An output must come after its call, and erasing the entry below makes a second output for
      // the same call fail here too.
      if (it == pending.end()) throw BridgeInput::invalid();
      std::string toolName = it->second;
      pending.erase(it);
      entries.emplace_back(fm::Transcript::ToolOutput{callID->asString(), std::move(toolName),
                                                      textSegments(std::move(content))});
    } else {
      throw BridgeInput::invalid();
    }
  }
  // Also reached through the break above. With calls "a" and "b" and an output for "a" alone, "b"
  // is still pending and the request is refused.
  if (!pending.empty()) throw BridgeInput::invalid();
  return {fm::Transcript(std::move(entries)), std::move(prompt)};
}

}  // namespace corlith::AppleTranscript
