#include "bridge/request.h"

#include <cmath>
#include <optional>

#include "bridge/request_error.h"
#include "platform/json/json.h"

namespace corlith::bridge {

namespace {
// The reader's booleans count as the numbers 1 and 0 here.
std::optional<int64_t> integerField(const JSONValue& v) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isInt()) return v.asInt();
  if (v.isDouble() && v.isWholeNumber()) {
    double d = v.asDouble();
    if (std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
    return d > 0 ? INT64_MAX : INT64_MIN;
  }
  return std::nullopt;
}

bool isArrayOfObjects(const JSONValue& v) {
  if (!v.isArray()) return false;
  for (const auto& e : v.asArray())
    if (!e.isObject()) return false;
  return true;
}
}  // namespace

CheckedRequest checkRequest(const std::string& line) {
  if (line.size() > kMaxRequestBytes) throw RequestError::invalidRequest();
  JSONReadOptions options;  // strict: no fragments, bounded depth
  JSONValue body = parseJSON(line, options);
  if (!body.isObject()) throw RequestError::invalidRequest();

  CheckedRequest r;
  const JSONValue& snapshot = body["snapshot"];
  if (!snapshot.isString() || snapshot.asString().empty() || snapshot.asString()[0] != '/')
    throw RequestError::invalidRequest();
  r.snapshot = snapshot.asString();

  const JSONValue& messages = body["messages"];
  if (!isArrayOfObjects(messages) || messages.size() == 0) throw RequestError::invalidRequest();
  r.messages = messages;

  auto context = integerField(body["context"]);
  if (!context || *context < 512 || *context > 32768) throw RequestError::invalidRequest();
  r.context = *context;

  auto maxTokens = integerField(body["max_tokens"]);
  if (!maxTokens || *maxTokens < 1 || *maxTokens > 4096) throw RequestError::invalidRequest();
  r.maxTokens = *maxTokens;

  r.body = std::move(body);
  return r;
}

}  // namespace corlith::bridge
