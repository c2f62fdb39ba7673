/*
 * Builds, encodes, decodes, compares and hashes records of refused tool calls, and wraps one in an
 * error. A new record goes through makePreview, which keeps the head and tail of a long raw text
 * along with its full byte count. A decoded record skips that step and takes the preview as
 * written, so it is not cut a second time. The raw strings of the reasons serve the JSON form, the
 * hash and the error text alike.
 */
#include "runtime/tools/rejected_tool_call.h"

#include <algorithm>
#include <functional>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"

namespace corlith {

// These strings are part of the JSON form: changing one makes records written before unreadable to
// fromJSON.
std::string_view RejectedToolCall::rawValue(Reason reason) {
  switch (reason) {
    case Reason::malformedSyntax:
      return "malformed_syntax";
    case Reason::incompleteOutput:
      return "incomplete_output";
    case Reason::missingToolName:
      return "missing_tool_name";
    case Reason::undeclaredTool:
      return "undeclared_tool";
    case Reason::invalidArguments:
      return "invalid_arguments";
    case Reason::resourceLimitExceeded:
      return "resource_limit_exceeded";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "malformed_syntax";
}

// Searches kAllReasons, so a new reason must be added to that array as well or it can be encoded
// but not decoded.
std::optional<RejectedToolCall::Reason> RejectedToolCall::reasonFromRawValue(std::string_view raw) {
  for (Reason r : kAllReasons)
    if (rawValue(r) == raw) return r;
  return std::nullopt;
}

namespace {

// A place at or before `at` where a character starts whatever came before it: between two
// ASCII characters (other than CR LF); without one, the start of the text.
size_t independentStart(std::string_view text, size_t at) {
  // Looks at the two bytes before position i and returns the place between them. For "abcd" and at
  // 3 these are 'b' and 'c', and the result is 2.
  for (size_t i = std::min(at, text.size()); i > 1; --i) {
    unsigned char a = static_cast<unsigned char>(text[i - 2]),
                  b = static_cast<unsigned char>(text[i - 1]);
    // Bytes from 0x80 up belong to non-ASCII code points, which may join the character before
    // them; CR LF counts as one character.
    if (a < 0x80 && b < 0x80 && !(a == '\r' && b == '\n')) return i - 1;
  }
  return 0;
}

}  // namespace

RejectedToolCall::Preview RejectedToolCall::makePreview(std::string_view text, int byteLimit) {
  // A negative limit acts as 0, which keeps no text of a non-empty input but still records its
  // size.
  size_t limit = byteLimit < 0 ? 0 : static_cast<size_t>(byteLimit);
  Preview p;
  p.byteCount = text.size();
  if (text.size() <= limit) {
    p.text = std::string(text);
    return p;
  }
  p.truncated = true;
  if (limit == 0) return p;
  // An odd limit gives the extra byte to the tail: 5 becomes 2 and 3. The text is longer than the
  // limit here, so head and tail cannot overlap.
  size_t head = limit / 2, tail = limit - head;
  // Character boundaries are found only near the two cuts, not over the whole (possibly very
  // long) text: from a place before each cut where a character starts whatever came before.
  // Up to the head cut, a window that reaches one code point past it decides them.
  size_t from = independentStart(text, head);
  // The 4 is the longest a code point can be in UTF-8.
  std::vector<size_t> headBounds =
      unicode::graphemeBoundaries(text.substr(from, std::min(text.size(), head + 4) - from));
  size_t headEnd = from;
  for (size_t b : headBounds) {
    // Boundaries are relative to the window, hence from + b. With from 0, head 5 and boundaries 0,
    // 4 and 7, the head ends at 4.
    if (from + b > head) break;
    headEnd = from + b;
  }
  // The tail starts at the first boundary at or after its cut; one is known once the code
  // point there lies wholly in the window (a character may run long: the window doubles).
  const size_t cut = text.size() - tail;
  from = independentStart(text, cut);
  // Stays at the end of the text, giving an empty tail, when no boundary is found at or after the
  // cut.
  size_t tailStart = text.size();
  for (size_t window = cut - from + 64;; window *= 2) {
    size_t end = std::min(text.size(), from + window);
    std::vector<size_t> bounds = unicode::graphemeBoundaries(text.substr(from, end - from));
    auto first = std::lower_bound(bounds.begin(), bounds.end(), cut - from);
    // A boundary too near the window's end may come only from the window stopping there, so it
    // counts only with four more bytes in view or when the window reaches the end of the text.
    if (first != bounds.end() && (end == text.size() || from + *first + 4 <= end)) {
      tailStart = from + *first;
      break;
    }
    if (end == text.size()) break;
  }
  // Nothing marks the join; only the truncated flag tells that text was left out.
  p.text = std::string(text.substr(0, headEnd)) + std::string(text.substr(tailStart));
  return p;
}

RejectedToolCall::RejectedToolCall(Reason reason, ToolCallFormat format,
                                   std::optional<std::string> toolName,
                                   std::optional<std::string> callID, std::string_view rawText,
                                   std::optional<std::string> detail, int previewByteLimit)
    : reason_(reason),
      format_(format),
      toolName_(std::move(toolName)),
      callID_(std::move(callID)),
      detail_(std::move(detail)) {
  Preview p = makePreview(rawText, previewByteLimit);
  rawTextPreview_ = std::move(p.text);
  rawTextByteCount_ = p.byteCount;
  isPreviewTruncated_ = p.truncated;
}

JSONValue RejectedToolCall::toJSON() const {
  JSONObject o;
  o.set("reason", std::string(rawValue(reason_)));
  // Qualified because the member toJSON hides the free function of that name.
  o.set("format", corlith::toJSON(format_));
  if (toolName_) o.set("toolName", *toolName_);
  if (callID_) o.set("callID", *callID_);
  o.set("rawTextPreview", rawTextPreview_);
  o.set("rawTextByteCount", static_cast<int64_t>(rawTextByteCount_));
  o.set("isPreviewTruncated", isPreviewTruncated_);
  if (detail_) o.set("detail", *detail_);
  return o;
}

namespace {
// Checks presence only; a null value gets through and is left to the caller's type check.
const JSONValue& required(const JSONValue& v, std::string_view key) {
  const JSONValue* m = v.find(key);
  if (!m) throw JSONError::dataCorrupted("A rejected tool call needs \"" + std::string(key) + "\"");
  return *m;
}
// A missing key and a null both give none; any other type but a string throws.
std::optional<std::string> optionalString(const JSONValue& v, std::string_view key) {
  const JSONValue* m = v.find(key);
  if (!m || m->isNull()) return std::nullopt;
  if (!m->isString())
    throw JSONError::dataCorrupted("\"" + std::string(key) + "\" must be a string");
  return m->asString();
}
}  // namespace

RejectedToolCall RejectedToolCall::fromJSON(const JSONValue& value) {
  if (!value.isObject()) throw JSONError::dataCorrupted("A rejected tool call must be an object");
  const JSONValue& reason = required(value, "reason");
  if (!reason.isString()) throw JSONError::dataCorrupted("\"reason\" must be a string");
  auto r = reasonFromRawValue(reason.asString());
  if (!r) throw JSONError::dataCorrupted("Unknown rejection reason: " + reason.asString());
  // Starts from the private default constructor, as the public one would make a new preview and
  // count from the text it is given.
  RejectedToolCall out;
  out.reason_ = *r;
  out.format_ = toolCallFormatFromJSON(required(value, "format"));
  const JSONValue& preview = required(value, "rawTextPreview");
  if (!preview.isString()) throw JSONError::dataCorrupted("\"rawTextPreview\" must be a string");
  out.rawTextPreview_ = preview.asString();
  const JSONValue& count = required(value, "rawTextByteCount");
  // The sign is checked before the cast to size_t, which would turn -1 into a huge count.
  if (!count.isInt() || count.asInt() < 0)
    throw JSONError::dataCorrupted("\"rawTextByteCount\" must be a non-negative integer");
  out.rawTextByteCount_ = static_cast<size_t>(count.asInt());
  const JSONValue& truncated = required(value, "isPreviewTruncated");
  if (!truncated.isBool())
    throw JSONError::dataCorrupted("\"isPreviewTruncated\" must be a boolean");
  out.isPreviewTruncated_ = truncated.asBool();
  out.toolName_ = optionalString(value, "toolName");
  out.callID_ = optionalString(value, "callID");
  out.detail_ = optionalString(value, "detail");
  return out;
}

bool RejectedToolCall::operator==(const RejectedToolCall& o) const {
  return reason_ == o.reason_ && format_ == o.format_ && toolName_ == o.toolName_ &&
         callID_ == o.callID_ && rawTextPreview_ == o.rawTextPreview_ &&
         rawTextByteCount_ == o.rawTextByteCount_ && isPreviewTruncated_ == o.isPreviewTruncated_ &&
         detail_ == o.detail_;
}

// Mixes the same fields that operator== compares. A field added here but not there could give
// equal records different hashes.
size_t RejectedToolCall::hash() const {
  std::hash<std::string_view> hs;
  size_t h = 0;
  // The shifts make the result depend on order, so one string as toolName or as callID will
  // usually hash differently.
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  auto opt = [&](const std::optional<std::string>& s) {
    // Presence is mixed in first, which keeps a missing string apart from an empty one, as
    // operator== does.
    mix(s ? 1 : 0);
    if (s) mix(hs(*s));
  };
  mix(hs(rawValue(reason_)));
  mix(hs(corlith::rawValue(format_)));
  opt(toolName_);
  opt(callID_);
  mix(hs(rawTextPreview_));
  mix(rawTextByteCount_);
  mix(isPreviewTruncated_ ? 1 : 0);
  opt(detail_);
  return h;
}

namespace {
std::string describeRejection(const RejectedToolCall& r) {
  std::string text = "The model produced a rejected tool call (" +
                     std::string(RejectedToolCall::rawValue(r.reason()));
  if (r.detail()) return text + "): " + *r.detail();
  return text + ").";
}
}  // namespace

// The message is built from the parameter before it is moved, because the base class is
// initialised ahead of the member.
RejectedToolCallError::RejectedToolCallError(RejectedToolCall rejection)
    : Error("RejectedToolCall", "rejectedToolCall", {}, describeRejection(rejection)),
      rejection_(std::move(rejection)) {}

}  // namespace corlith
