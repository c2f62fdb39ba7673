/*
 * Answers one JSON request line with events passed to emit: metadata, text and done, or closing
 * tool_calls or error events when something throws. respond is the entry point and runs handle,
 * which validates the request, picks the cached session or builds a new one, checks the token
 * budget and ends in guided or streamed. A Request value carries the state of one request, while a
 * single cached session outlives it so that a follow-up turn need not rebuild the transcript.
 * Failures travel as exceptions up to respond.
 */
#include "system-model/apple_conversation.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/concurrency/cancellation.h"
#include "platform/fm/framework.h"
#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "platform/uuid/uuid_string.h"
#include "system-model/apple_request_contract.h"
#include "system-model/apple_schema.h"
#include "system-model/apple_transcript.h"
#include "system-model/bridge_input.h"
#include "system-model/context_capabilities.h"
#include "system-model/host_tool.h"
#include "system-model/text_trim.h"

namespace corlith::AppleConversation {

// One slot for the whole process. handle empties it on taking a session, and streamed refills it
// after a plain reply that can be continued.
std::optional<AppleCachedSession>& cached() {
  static std::optional<AppleCachedSession> value;
  return value;
}

namespace {

// Tokens required beyond prompt and reply limit: 1000 prompt tokens with a limit of 500 need a
// context of 1628.
constexpr int64_t kReplyReserve = 128;

// Sorted keys make the text independent of member order, so histories can be compared as strings.
std::string sortedJSON(const JSONValue& v) {
  JSONWriteOptions o;
  o.sortKeys = true;
  return writeJSON(v, o);
}

fm::GenerationSchema responseSchema(const JSONValue& schema) {
  return fm::GenerationSchema(AppleSchema::dynamic(schema, "Result"), {});
}

struct Request {
  std::vector<std::shared_ptr<HostTool>> tools;
  std::optional<JSONValue> schema;
  std::optional<fm::GenerationSchema> convertedSchema;
  std::string sessionID;
  std::shared_ptr<fm::LanguageModelSession> session;
  std::string prompt;
  int tokenLimit = AppleRequestContract::kDefaultMaxTokens;
  fm::GenerationOptions options;

  // Needs schema to be set. The conversion is kept, so the budget count and the guided reply share
  // one; the reference lives as long as this Request.
  const fm::GenerationSchema& generationSchema() {
    if (!convertedSchema) convertedSchema = responseSchema(*schema);
    return *convertedSchema;
  }
};

std::vector<std::shared_ptr<HostTool>> readTools(
    const JSONValue& request, const std::shared_ptr<HostToolRequests>& recorder) {
  std::vector<std::shared_ptr<HostTool>> tools;
  const JSONValue* value = request.find("tools");
  if (!value || !value->isArray()) return tools;
  const auto& arr = value->asArray();
  // A list with any non-object element counts as no tools at all, whereas an object with a missing
  // name or parameters rejects the whole request below.
  if (!std::all_of(arr.begin(), arr.end(), [](const JSONValue& t) { return t.isObject(); }))
    return tools;
  if (arr.size() > AppleRequestContract::kMaxTools) throw BridgeInput::invalid();
  for (const auto& t : arr) {
    const JSONValue* name = t.find("name");
    const JSONValue* parameters = t.find("parameters");
    if (!name || !name->isString() || !parameters || !parameters->isObject())
      throw BridgeInput::invalid();
    const JSONValue* description = t.find("description");
    std::string desc =
        description && description->isString() ? description->asString() : std::string();
    fm::GenerationSchema schema(AppleSchema::dynamic(*parameters, name->asString() + "Arguments"),
                                {});
    tools.push_back(
        std::make_shared<HostTool>(name->asString(), std::move(desc), std::move(schema), recorder));
  }
  return tools;
}

// messages must not be empty; handle checks that first.
bool lastIsUser(const JSONArray& messages) {
  const JSONValue* role = messages.back().find("role");
  return role && role->isString() && role->asString() == "user";
}

// Each snapshot holds the whole reply so far, so only the new end is emitted: "Hel" followed by
// "Hello" sends "lo". A snapshot that does not extend the text already sent is an error, because
// sent text cannot be taken back.
void streamed(Request& r, const JSONArray& messages, const Emit& emit, const StopToken& stop) {
  fm::ResponseStream stream = r.session->streamResponse(fm::Prompt{r.prompt}, r.options);
  std::string sent;
  bool usageKnown = false;
  int64_t out = 0;
  const bool reportsUsage = fm::isOperatingSystemAtLeast(27, 0);
  while (auto snapshot = stream.next()) {
    checkCancellation(stop);
    const std::string& content = snapshot->content;
    // Valid UTF-8 texts: a byte prefix is a scalar prefix.
    if (content.compare(0, sent.size(), sent) != 0 || content.size() < sent.size())
      throw BridgeInput::revisedSnapshot();
    if (content.size() > sent.size())
      emit(JSONObject{{"event", "text"}, {"text", content.substr(sent.size())}});
    sent = content;
    if (reportsUsage) {
      // The last snapshot decides: one without usage sets the count back to 0.
      out = snapshot->usage ? snapshot->usage->outputTotalTokenCount : 0;
      usageKnown = true;
    }
  }
  if (isBlank(sent)) throw BridgeInput::emptyResponse();
  // Without usage figures the finish is "stop", even if the limit cut the reply short.
  const char* finish = usageKnown && out >= r.tokenLimit ? "length" : "stop";
  // A reply cut off by the limit is not cached, nor is one made with tools, since handle reuses
  // sessions only for requests without tools or schema.
  if (std::string_view(finish) == "stop" && r.tools.empty() && !r.schema && !r.sessionID.empty()) {
    JSONArray history = messages;
    // The reply joins the stored history: after [u1] answered by a1 the slot holds [u1, a1], which
    // the next request [u1, a1, u2] matches once its last message is dropped.
    history.push_back(JSONValue::object({{"content", sent}, {"role", "assistant"}}));
    cached() =
        AppleCachedSession{r.sessionID, sortedJSON(JSONValue(std::move(history))), r.session};
  }
  emit(JSONObject{{"event", "done"}, {"finish_reason", finish}});
}

// The reply arrives whole and goes out as a single text event; the session is not cached.
void guided(Request& r, const Emit& emit) {
  fm::GeneratedResponse response =
      r.session->respond(fm::Prompt{r.prompt}, r.generationSchema(), true, r.options);
  std::string text = response.content.jsonString();
  int64_t out = 0;
  const bool reportsUsage = fm::isOperatingSystemAtLeast(27, 0);
  if (reportsUsage && response.usage) out = response.usage->outputTotalTokenCount;
  emit(JSONObject{{"event", "text"}, {"text", text}});
  if (isBlank(text)) throw BridgeInput::emptyResponse();
  const char* finish = reportsUsage && out >= r.tokenLimit ? "length" : "stop";
  emit(JSONObject{{"event", "done"}, {"finish_reason", finish}});
}

void handle(const std::string& line, const Emit& emit,
            const std::shared_ptr<HostToolRequests>& recorder, const StopToken& stop) {
  // Checked before decoding and parsing, so an oversized line costs no further work.
  if (line.size() > AppleRequestContract::kMaxLineBytes) throw BridgeInput::invalid();
  if (!unicode::isValidUtf8(line)) throw BridgeInput::invalid();
  JSONValue request = parseJSON(line);
  if (!request.isObject()) throw BridgeInput::invalid();

  const JSONValue* messagesValue = request.find("messages");
  // The non-empty check also protects the end() - 1 and back() uses further down.
  if (!messagesValue || !messagesValue->isArray() || messagesValue->asArray().empty())
    throw BridgeInput::invalid();
  const JSONArray& messages = messagesValue->asArray();
  for (const auto& m : messages)
    if (!m.isObject()) throw BridgeInput::invalid();

  Request r;
  r.tools = readTools(request, recorder);
  if (const JSONValue* s = request.find("schema"); s && s->isObject()) {
    if (!r.tools.empty()) throw BridgeInput::invalid();
    r.schema = *s;
  }
  if (const JSONValue* id = request.find("session_id"); id && id->isString())
    r.sessionID = id->asString();
  std::string historyJSON = sortedJSON(JSONValue(JSONArray(messages.begin(), messages.end() - 1)));

  auto& cache = cached();
  // Everything before the last message must equal the stored history. Session ids match by
  // canonical equivalence, so a composed and a decomposed "é" are the same.
  bool reused = !r.schema && r.tools.empty() && !r.sessionID.empty() && lastIsUser(messages) &&
                cache && unicode::canonicallyEqual(cache->sessionID, r.sessionID) &&
                cache->historyJSON == historyJSON;
  auto model = fm::framework().defaultSystemModel();
  if (!model) throw std::runtime_error("the system model is absent");
  if (reused) {
    // The session already contains the earlier turns, so only the last message is sent.
    r.session = cache->session;
    const JSONValue* content = messages.back().find("content");
    r.prompt = content && content->isString() ? content->asString() : std::string();
  } else {
    AppleTranscript::Built built = AppleTranscript::build(messages, r.tools);
    // Copies the pointers, because streamed still looks at r.tools.
    std::vector<std::shared_ptr<fm::Tool>> tools(r.tools.begin(), r.tools.end());
    r.session = model->makeSession(std::move(tools), std::move(built.transcript));
    r.session->prewarm(std::nullopt);
    r.prompt = std::move(built.prompt);
  }
  // r.session keeps the session alive. Emptying the slot here means a request that fails later
  // leaves no half-used session to reuse.
  cache.reset();

  r.tokenLimit = AppleRequestContract::tokenLimit(request.find("max_tokens"));
  std::optional<double> temperature =
      AppleRequestContract::temperature(request.find("temperature"));
  r.options = AppleRequestContract::generationOptions(temperature, r.tokenLimit);
  JSONObject metadata{
      {"event", "metadata"}, {"protocol", 2}, {"on_device", true}, {"session_reused", reused}};

  if (fm::isOperatingSystemAtLeast(26, 4)) {
    // Counts a copy of the transcript with the new prompt appended, leaving the session itself
    // untouched.
    std::vector<fm::Transcript::Entry> entries = r.session->transcript().entries;
    entries.emplace_back(
        fm::Transcript::Prompt{makeUUIDString(),
                               {fm::Transcript::TextSegment{makeUUIDString(), r.prompt}},
                               r.options,
                               std::nullopt});
    int64_t n = model->tokenCount(entries);
    if (r.schema) n += model->tokenCount(r.generationSchema());
    int64_t capability = AppleModelBridge::contextCapabilities(*model).size;
    int64_t context = AppleRequestContract::integer(request.find("context")).value_or(capability);
    // Saturating: counts near the 64-bit limit must still fail the budget.
    auto add = [](int64_t a, int64_t b) {
      int64_t s;
      return __builtin_add_overflow(a, b, &s) ? INT64_MAX : s;
    };
    int64_t needed = add(add(n, r.tokenLimit), kReplyReserve);
    // The request's context can lower the model's capability but not raise it: 8192 asked of a
    // 4096 model is checked as 4096.
    if (context < AppleModelBridge::kMinContextSize || std::min(context, capability) < needed)
      throw BridgeInput::contextFull();
    metadata.set("sdk_prompt_tokens", n);
  }
  // Sent only after the budget check, so a contextFull error comes without metadata.
  emit(metadata);

  if (r.schema)
    guided(r, emit);
  else
    streamed(r, messages, emit, stop);
}

}  // namespace

void respond(const std::string& line, const Emit& emit) {
  // Created here rather than in handle so that fail can still read the recorded calls.
  auto recorder = std::make_shared<HostToolRequests>();
  StopSource stopSource;
  auto fail = [&](const std::exception& e) {
    // streamed fills the slot before its last emit, so a throw from that emit would otherwise
    // leave the session cached.
    cached().reset();
    // A recorded call means the model asked for a host tool: that is the answer, not the error.
    JSONArray calls = recorder->snapshot();
    if (!calls.empty()) {
      emit(JSONObject{{"event", "tool_calls"}, {"calls", JSONValue(std::move(calls))}});
      emit(JSONObject{{"event", "done"}, {"finish_reason", "tool_calls"}});
      return;
    }
    auto [code, message] = error(e);
    emit(JSONObject{{"event", "error"}, {"code", code}, {"message", message}});
  };
  try {
    handle(line, emit, recorder, stopSource.get_token());
  } catch (const std::exception& e) {
    fail(e);
  } catch (...) {
    // Exceptions of other types take the same path, so recorded calls are still reported.
    fail(std::runtime_error("unknown failure"));
  }
}

}  // namespace corlith::AppleConversation
