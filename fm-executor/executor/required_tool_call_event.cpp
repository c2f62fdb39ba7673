/*
 * Turns the finished text of a guided run into at most one tool-call event. A parse error, a
 * missing or non-string name and arguments that cannot be written all end the same way, with false
 * and nothing sent.
 */
#include "fm-executor/executor/required_tool_call_event.h"

#include "fm-executor/executor/guided_output.h"
#include "fm-executor/guided/guided_diagnostics.h"
#include "platform/json/json.h"
#include "platform/uuid/uuid_string.h"

namespace corlith {

bool emitRequiredToolCallEvent(const std::string& outputBuffer, const std::string& toolCallsEntryID,
                               ExecutorChannel& channel) {
  auto sink = GuidedGenerationDiagnosticSink::current();
  std::optional<JSONValue> parsed;
  try {
    parsed = parseJSON(unwrapToolCallMarkers(outputBuffer));
  } catch (const std::exception&) {
  }
  const JSONValue* name = parsed && parsed->isObject() ? parsed->find("name") : nullptr;
  if (!name || !name->isString()) {
    if (sink) sink->recordParse(false, std::nullopt);
    return false;
  }
  // Recorded before the arguments are looked at, so a successful parse in the diagnostics does not
  // mean an event went out: {"name":"f","arguments":3} records f and then returns false.
  if (sink) sink->recordParse(true, name->asString());
  const JSONValue* arguments = parsed->find("arguments");
  // The writer takes only an object or an array at the top level, as the framework's does.
  if (!arguments || !(arguments->isObject() || arguments->isArray())) return false;
  std::string argumentsText;
  try {
    argumentsText = writeJSON(*arguments, JSONWriteOptions{.escapeSlash = true});
  } catch (const std::exception&) {
    return false;
  }
  emitToolCall(makeUUIDString(), name->asString(), argumentsText, toolCallsEntryID, channel);
  return true;
}

}  // namespace corlith
