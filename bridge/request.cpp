/*
 * Turns one line of text into a CheckedRequest or throws at the first check that fails. The order
 * is byte length, JSON parse, object, snapshot, messages, context and max_tokens, so a line with
 * several bad fields is logged with the first of them only. Failed checks log their detail and
 * then throw the same error kind, so the caller cannot tell them apart; a parse failure leaves as
 * the JSON reader's own exception.
 */
#include "bridge/request.h"

#include <cmath>
#include <optional>

#include "bridge/request_error.h"
#include "bridge/request_log.h"
#include "platform/json/json.h"

namespace corlith::bridge {

namespace {
// The reader's booleans count as the numbers 1 and 0 here.
std::optional<int64_t> integerField(const JSONValue& v) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isInt()) return v.asInt();
  if (v.isDouble() && v.isWholeNumber()) {
    double d = v.asDouble();
    // A whole double such as 512.0 is accepted as 512. Casting a double outside the int64_t range
    // is undefined behaviour, so large values are clamped to the extremes instead, which lie
    // outside the ranges checkRequest passes and are therefore refused.
    if (std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
    return d > 0 ? INT64_MAX : INT64_MIN;
  }
  return std::nullopt;
}

// Logs which check failed and the value, then fails the request as the wire says it.
[[noreturn]] void refuse(std::string_view check, const JSONValue* value) {
  request_log::refused(check, value);
  throw RequestError::invalidRequest();
}

void checkRange(const JSONValue& body, const char* key, int64_t low, int64_t high, int64_t* out) {
  const JSONValue* v = body.find(key);
  auto n = v ? integerField(*v) : std::nullopt;
  // A missing key and a non-integer both arrive here as an empty n. A boolean true counts as 1,
  // which passes for "max_tokens" but is below the 512 that "context" needs.
  if (!n || *n < low || *n > high)
    refuse("\"" + std::string(key) + "\" must be an integer from " + std::to_string(low) + " to " +
               std::to_string(high),
           v);
  *out = *n;
}
}  // namespace

void refuseLongLine(size_t bytes) {
  request_log::refused(
      "a request line holds at most " + std::to_string(kMaxRequestBytes) + " bytes",
      "got " + std::to_string(bytes));
  throw RequestError::invalidRequest();
}

CheckedRequest checkRequest(const std::string& line) {
  if (line.size() > kMaxRequestBytes) refuseLongLine(line.size());
  JSONReadOptions options;  // strict: no fragments, bounded depth
  JSONValue body = parseJSON(line, options);
  if (!body.isObject()) refuse("the request must be an object", &body);

  CheckedRequest r;
  const JSONValue* snapshot = body.find("snapshot");
  if (!snapshot || !snapshot->isString() || snapshot->asString().empty() ||
      snapshot->asString()[0] != '/')
    refuse("\"snapshot\" must be a string beginning with \"/\"", snapshot);
  r.snapshot = snapshot->asString();

  const JSONValue* messages = body.find("messages");
  if (!messages || !messages->isArray() || messages->size() == 0)
    refuse("\"messages\" must be a non-empty array of objects", messages);
  const JSONArray& list = messages->asArray();
  for (size_t i = 0; i < list.size(); ++i)
    if (!list[i].isObject())
      refuse("\"messages\" must be a non-empty array of objects; element " + std::to_string(i) +
                 " is not",
             &list[i]);
  r.messages = *messages;

  checkRange(body, "context", 512, 32768, &r.context);
  checkRange(body, "max_tokens", 1, 4096, &r.maxTokens);

  // Moved last, because snapshot, messages and list point into body; what they refer to has been
  // copied into r by now.
  r.body = std::move(body);
  return r;
}

}  // namespace corlith::bridge
