/*
 * Turns parse steps into events. Payload tokens of reasoning and answer frames go one at a time
 * through their own detokenizer and leave as text, while a frame addressed to a tool is left alone
 * until it closes and is then decoded and checked as a whole. Steps must be routed in stream
 * order, because the two detokenizers and the flag for an emitted call carry state from one step
 * to the next.
 */
#include "runtime/tools/parsers/harmony_output_router.h"

#include "platform/json/json.h"
#include "runtime/tools/parsers/token_protocol_support.h"
#include "runtime/tools/tool_argument_normalization.h"
#include "runtime/tools/tool_schema_validator.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

using Event = HarmonyOutputRouter::Event;

std::optional<std::string> nonEmptyString(const JSONValue* v) {
  if (v && v->isString() && !v->asString().empty()) return v->asString();
  return std::nullopt;
}

// Strict JSON with an object at the top; no repair of any kind.
std::optional<JSONObject> readObject(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    JSONValue value = parseJSON(text);
    if (!value.isObject()) return std::nullopt;
    return JSONValue::fromLoose(value).asObject();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gives no event while the detokenizer has no text to hand out. The token stays appended, so its
// text can come out with a later one.
std::optional<Event> textEvent(NaiveStreamingDetokenizer& detokenizer, int token,
                               Event::Kind kind) {
  detokenizer.append(token);
  std::optional<std::string> text = detokenizer.next();
  if (!text || text->empty()) return std::nullopt;
  Event e;
  e.kind = kind;
  e.text = std::move(*text);
  return e;
}

// closedToolFrame() dereferences the recipient unchecked and relies on this test: commentary
// without a recipient counts as an answer and so never gets there.
bool isAnswer(const HarmonyHeader& h) {
  return h.channel == HarmonyChannel::final ||
         (h.channel == HarmonyChannel::commentary && !h.recipient);
}

}  // namespace

// Members are initialised in declaration order, and allowedToolNames_ is declared before tools_.
// The names are therefore read from `tools` before it is moved from; swapping the two declarations
// would break that.
HarmonyOutputRouter::HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer,
                                         std::optional<ToolSpecList> tools,
                                         ToolCallPolicy toolCallPolicy)
    : allowedToolNames_(allowedToolNames(tools)),
      tools_(std::move(tools)),
      validationPolicy_(toolCallPolicy.validation),
      tokenizer_(tokenizer),
      reasoningDetokenizer_(tokenizer),
      responseDetokenizer_(tokenizer) {}

// Without tool specs the validation policy stays permissive, so calls are checked against the
// names but not against a schema.
HarmonyOutputRouter::HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer,
                                         std::optional<std::set<std::string>> allowedToolNames)
    : allowedToolNames_(std::move(allowedToolNames)),
      tokenizer_(tokenizer),
      reasoningDetokenizer_(tokenizer),
      responseDetokenizer_(tokenizer) {}

std::optional<std::set<std::string>> HarmonyOutputRouter::allowedToolNames(
    const std::optional<ToolSpecList>& tools) {
  if (!tools || tools->empty()) return std::nullopt;
  std::set<std::string> names;
  for (const JSONObject& tool : *tools) {
    std::optional<std::string> name;
    const JSONValue* function = tool.find("function");
    if (function && function->isObject()) name = nonEmptyString(function->find("name"));
    // Also reached when "function" is an object whose name is missing, empty or not a string.
    if (!name) name = nonEmptyString(tool.find("name"));
    if (name) names.insert(*name);
  }
  // No set at all, rather than an empty one; closedToolFrame() then rejects each call as
  // undeclared.
  if (names.empty()) return std::nullopt;
  return names;
}

std::vector<Event> HarmonyOutputRouter::route(const HarmonyParseStep& step) {
  std::optional<Event> event;
  switch (step.kind) {
    // Addressed commentary matches neither branch and gives no event here; its tokens are read
    // from the closed frame instead.
    case HarmonyParseStep::Kind::payload:
      if (step.header.channel == HarmonyChannel::analysis)
        event = textEvent(reasoningDetokenizer_, step.token, Event::Kind::reasoning);
      else if (isAnswer(step.header))
        event = textEvent(responseDetokenizer_, step.token, Event::Kind::response);
      break;
    case HarmonyParseStep::Kind::closed: {
      const HarmonyHeader& h = step.frame.header;
      // A fresh detokenizer drops what the closed frame still held back.
      if (h.channel == HarmonyChannel::analysis)
        reasoningDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_);
      else if (isAnswer(h))
        responseDetokenizer_ = NaiveStreamingDetokenizer(tokenizer_);
      else if (h.channel == HarmonyChannel::commentary)
        event = closedToolFrame(step.frame);
      break;
    }
    case HarmonyParseStep::Kind::consumed:
      break;
  }
  if (!event) return {};
  return {std::move(*event)};
}

Event HarmonyOutputRouter::reject(RejectedToolCall::Reason reason, std::optional<std::string> name,
                                  const std::string& payload, const std::string& detail) const {
  Event e;
  e.kind = Event::Kind::rejectedToolCall;
  e.rejection = RejectedToolCall(reason, ToolCallFormat::gptOSS, std::move(name), std::nullopt,
                                 payload, detail, RejectedToolCall::defaultPreviewByteLimit);
  return e;
}

// The order of the checks decides what is reported. The terminator comes before the test for an
// earlier call, so after one call was emitted a second complete call is dropped silently, while a
// cut-off one is still rejected.
std::optional<Event> HarmonyOutputRouter::closedToolFrame(const HarmonyFrame& frame) {
  using Reason = RejectedToolCall::Reason;
  // The copy is needed because trim gives a view into the decoded temporary, which dies at the end
  // of this statement.
  const std::string payload(tooltext::trim(tokenizer_->decode(frame.payloadTokenIds, false)));
  const std::string recipient(tooltext::trim(*frame.header.recipient));
  constexpr std::string_view kPrefix = "functions.";
  // "functions.get_time" passes and leaves the name "get_time". The bare prefix is rejected for
  // its missing name, and another recipient such as "browser.search" gives no event.
  if (!tooltext::startsWith(recipient, kPrefix) || recipient.size() == kPrefix.size()) {
    if (recipient == kPrefix)
      return reject(Reason::missingToolName, std::nullopt, payload,
                    "The tool-call payload did not contain a function name.");
    return std::nullopt;
  }
  std::string name = recipient.substr(kPrefix.size());
  switch (frame.terminator) {
    case HarmonyTerminator::incomplete:
      return reject(Reason::incompleteOutput, name, payload,
                    "Generation ended before the tool-call payload was complete.");
    case HarmonyTerminator::end:
    case HarmonyTerminator::return_:
      return reject(Reason::malformedSyntax, name, payload,
                    "The tool-call payload could not be parsed.");
    case HarmonyTerminator::call:
      break;
  }
  // Only the first call of a generation is kept.
  if (hasEmittedToolCall_) return std::nullopt;
  std::optional<JSONObject> arguments = readObject(payload);
  if (!arguments)
    return reject(Reason::invalidArguments, name, payload,
                  "The function arguments were not a JSON object.");
  if (!allowedToolNames_ || !allowedToolNames_->count(name))
    return reject(Reason::undeclaredTool, name, payload,
                  "The function was not present in the supplied tool definitions.");
  // Normalisation runs before validation, so the schema is applied to the arguments that will be
  // emitted. Rejections still carry the payload as the model wrote it.
  ToolCall normalized =
      ToolArgumentNormalization::normalize(ToolCall({name, std::move(*arguments)}), tools_);
  if (validationPolicy_ == ToolCallValidationPolicy::strict) {
    auto result = ToolSchemaValidator::validate(normalized.function.arguments, name, tools_);
    if (result.kind == ToolSchemaValidator::Result::Kind::invalid)
      return reject(Reason::invalidArguments, name, payload,
                    ToolSchemaValidator::describe(result.violations, 3));
  }
  // Set only after every check has passed, so a rejected call does not use up the one call allowed
  // and a later frame can still supply it.
  hasEmittedToolCall_ = true;
  Event e;
  e.kind = Event::Kind::toolCall;
  e.toolCall =
      ToolCall({name, std::move(normalized.function.arguments)}, tokenprotocol::makeToolCallID());
  return e;
}

}  // namespace corlith
