#include "runtime/tools/tool_call_processor.h"

#include <algorithm>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "platform/uuid/uuid_string.h"
#include "runtime/tools/parsers/llama3_tool_call_parser.h"
#include "runtime/tools/parsers/tool_call_frame_scanner.h"
#include "runtime/tools/tool_argument_normalization.h"
#include "runtime/tools/tool_schema_validator.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

using Reason = RejectedToolCall::Reason;

namespace {

std::string detailFor(Reason reason) {
  switch (reason) {
    case Reason::malformedSyntax:
      return "The tool-call payload could not be parsed.";
    case Reason::incompleteOutput:
      return "Generation ended before the tool-call payload was complete.";
    case Reason::missingToolName:
      return "The tool-call payload did not contain a function name.";
    case Reason::undeclaredTool:
      return "The function was not present in the supplied tool definitions.";
    case Reason::invalidArguments:
      return "The function arguments were not a JSON object.";
    case Reason::resourceLimitExceeded:
      return "The tool-call payload exceeded the parser's safety limit.";
  }
  return "";
}

std::optional<std::string> nonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::set<std::string>> declaredNames(const std::optional<ToolSpecList>& tools) {
  if (!tools) return std::nullopt;
  std::set<std::string> names;
  for (const auto& node : *tools) {
    const JSONValue* function = node.find("function");
    if (!function || !function->isObject()) continue;
    const JSONValue* name = function->find("name");
    if (name && name->isString()) names.insert(unicode::nfc(name->asString()));
  }
  return names;
}

// Number of leading characters of text[pos...] that agree with `marker`.
size_t agreeingCharacters(std::string_view text, size_t pos, std::string_view marker) {
  std::vector<size_t> tb = unicode::graphemeBoundaries(text.substr(pos, marker.size() + 32));
  std::vector<size_t> mb = unicode::graphemeBoundaries(marker);
  size_t n = 0;
  while (n + 1 < tb.size() && n + 1 < mb.size()) {
    std::string_view a = text.substr(pos + tb[n], tb[n + 1] - tb[n]);
    std::string_view b = marker.substr(mb[n], mb[n + 1] - mb[n]);
    if (a != b) break;
    ++n;
  }
  return n;
}

size_t nearMissThreshold(std::string_view marker) {
  size_t n = unicode::graphemeCount(marker);
  return n >= 4 ? n - 2 : 1;
}

// End (exclusive) of a near-miss span starting at `pos`: through the first ">", else the first
// "]", else the end of the text.
size_t nearMissEnd(std::string_view text, size_t pos) {
  size_t gt = text.find('>', pos);
  if (gt != std::string_view::npos) return gt + 1;
  size_t br = text.find(']', pos);
  if (br != std::string_view::npos) return br + 1;
  return text.size();
}

// Whether the text holds "<function" "=" ">" with only ASCII white space between them: a frame
// that names no function.
bool namesEmptyFunction(std::string_view text) {
  constexpr std::string_view open = "<function";
  auto skipSpace = [&](size_t i) {
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    return i;
  };
  for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    size_t i = skipSpace(at + open.size());
    if (i >= text.size() || text[i] != '=') continue;
    i = skipSpace(i + 1);
    if (i < text.size() && text[i] == '>') return true;
  }
  return false;
}

// First character of a marker (its first grapheme).
std::string firstCharacter(std::string_view marker) { return unicode::graphemePrefix(marker, 1); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, std::optional<ToolSpecList> tools,
                                     ToolCallPolicy policy)
    : ToolCallProcessor(
          format, tools, policy,
          TextToolCallRecoveryScanner::make(format, policy.recovery, tools, declaredNames(tools),
                                            maximumToolCallBufferByteCount)) {}

ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, std::optional<ToolSpecList> tools,
                                     ToolCallPolicy policy,
                                     std::unique_ptr<TextToolCallRecoveryScanner> recoveryScanner)
    : validationPolicy_(policy.validation),
      format_(format),
      parser_(createParser(format)),
      tools_(std::move(tools)),
      allowedToolNames_(declaredNames(tools_)),
      supportsBareJSONFallback_(parser_->supportsBareJSON()),
      recoveryScanner_(std::move(recoveryScanner)),
      startTag_(parser_->startTag()),
      endTag_(parser_->endTag()) {
  if (startTag_ && startTag_->empty()) startTag_.reset();
  if (endTag_ && endTag_->empty()) endTag_.reset();
  std::vector<std::string> markers;
  if (startTag_) markers.push_back(*startTag_);
  if (endTag_) markers.push_back(*endTag_);
  if (format_ == ToolCallFormat::llama3) markers.emplace_back(kLlama3PythonTag);
  for (auto& m : markers) {
    std::string first = firstCharacter(m);
    size_t threshold = nearMissThreshold(m);
    protocolMarkers_.push_back({std::move(m), std::move(first), threshold});
  }
}

ToolCallProcessor::~ToolCallProcessor() = default;

// ---------------------------------------------------------------------------------------------
// Chunk dispatch

std::optional<std::string> ToolCallProcessor::combine(const std::optional<std::string>& a,
                                                      const std::optional<std::string>& b) {
  return nonEmpty(a.value_or("") + b.value_or(""));
}

void ToolCallProcessor::recordResponse(const std::string& text) {
  if (!orderedOutputEnabled_ || text.empty()) return;
  // Text next to text is one output: an output is large, and a chunk of prose with many
  // braces would otherwise make one for each piece between them.
  if (!orderedOutputQueue_.empty() && orderedOutputQueue_.back().kind == Output::Kind::response)
    orderedOutputQueue_.back().text += text;
  else
    orderedOutputQueue_.emplace_back().text = text;
}

std::optional<std::string> ToolCallProcessor::processChunk(const std::string& chunk) {
  std::string out = processChunkStep(chunk).value_or("");
  out += drainDeferredChunks();
  return nonEmpty(std::move(out));
}

// Text left after a closed candidate is read again by the processor's own detection, not by
// the recovery scanner, which has already seen it (and may hold back text of its own that
// comes after it). It is queued rather than read recursively: a chunk of many small objects
// would otherwise nest one call per object.
std::optional<std::string> ToolCallProcessor::deferChunk(std::string text) {
  deferredChunk_ = std::move(text);
  return std::nullopt;
}

std::string ToolCallProcessor::drainDeferredChunks() {
  std::string out;
  while (deferredChunk_) {
    std::string next = std::move(*deferredChunk_);
    deferredChunk_.reset();
    out += (startTag_ ? feedTagged(next) : processInlineChunk(next)).value_or("");
  }
  return out;
}

std::optional<std::string> ToolCallProcessor::processChunkStep(const std::string& chunk) {
  if (recoveryScanner_) {
    if (!recoveryScanner_->consumeIfPassThrough(chunk))
      return processRecoveryOutputs(recoveryScanner_->process(chunk));
    bool inlineHold = afterInlineCall_ || !heldMarkerTail_.empty() || !pendingSeparator_.empty();
    if (state_ == State::normal && !inlineHold &&
        (!startTag_ || (*startTag_)[0] == '<' || (*startTag_)[0] == '[')) {
      recordResponse(chunk);
      return nonEmpty(chunk);
    }
  }
  return startTag_ ? feedTagged(chunk) : processInlineChunk(chunk);
}

std::optional<std::string> ToolCallProcessor::feedTagged(std::string_view text) {
  // Any split of a text reads alike; the slices bound what a closed frame's trailing text
  // costs to read again.
  constexpr size_t kSlice = 2048;
  if (text.size() <= kSlice) return processTaggedChunk(std::string(text));
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = unicode::codePointBoundaryFrom(text, at + kSlice);
    out += processTaggedChunk(std::string(text.substr(at, end - at))).value_or("");
    out += drainDeferredChunks();
    at = end;
  }
  return nonEmpty(std::move(out));
}

std::optional<std::string> ToolCallProcessor::processRecoveryOutputs(
    const std::vector<TextToolCallRecoveryScanner::Output>& outputs) {
  using K = TextToolCallRecoveryScanner::Output::Kind;
  std::string result;
  std::vector<bool> flags;
  // Text next to text is read as one piece: any split of a text reads alike, and each piece
  // has a cost of its own.
  std::string text;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    switch (o.kind) {
      case K::text:
        if (i + 1 < outputs.size() && outputs[i + 1].kind == K::text) {
          text += o.text;
          break;
        }
        if (!text.empty()) {
          text += o.text;
          result += (startTag_ ? feedTagged(text) : processInlineChunk(text)).value_or("");
          text.clear();
        } else {
          result += (startTag_ ? feedTagged(o.text) : processInlineChunk(o.text)).value_or("");
        }
        result += drainDeferredChunks();
        break;
      case K::protectedText:
        recordResponse(o.text);
        result += o.text;
        break;
      case K::toolCall:
        if (o.call) flags.push_back(appendToolCall(*o.call, o.text));
        break;
      case K::rejected:
        reject(o.reason, o.toolName, std::nullopt, o.text);
        break;
    }
  }
  collectRecoveryEvents(flags);
  return nonEmpty(result);
}

ToolCallProcessor::TaggedStartMode ToolCallProcessor::taggedStartMode(const std::string& chunk,
                                                                      char startChar) const {
  size_t tag = chunk.find(startChar);
  if (!supportsBareJSONFallback_)
    return tag != std::string::npos ? TaggedStartMode::taggedStart : TaggedStartMode::noStart;
  size_t brace = chunk.find(jsonObjectScanner_.startCharacter);
  if (tag == std::string::npos && brace == std::string::npos) return TaggedStartMode::noStart;
  if (tag == std::string::npos) return TaggedStartMode::bareJSONStart;
  if (brace == std::string::npos || brace >= tag) return TaggedStartMode::taggedStart;
  auto verdict = jsonObjectScanner_.evaluatePrefix(chunk, brace);
  return verdict == JSONLeadingObjectScanner::PrefixState::notAnObject
             ? TaggedStartMode::taggedStart
             : TaggedStartMode::bareJSONStart;
}

std::optional<std::string> ToolCallProcessor::processTaggedChunk(const std::string& chunk) {
  const char startChar = (*startTag_)[0];
  TaggedStartMode mode = TaggedStartMode::noStart;
  if (state_ == State::normal) {
    mode = taggedStartMode(chunk, startChar);
    if (mode == TaggedStartMode::noStart) {
      recordResponse(chunk);
      return nonEmpty(chunk);
    }
  }
  if (state_ != State::quarantiningOversizedToolCall) toolCallBuffer_ += chunk;

  switch (state_) {
    case State::normal: {
      if (mode == TaggedStartMode::taggedStart) {
        state_ = State::potentialToolCall;
        heldUntil_.clear();
        size_t at = toolCallBuffer_.find(startChar);
        std::string leading = toolCallBuffer_.substr(0, at);
        toolCallBuffer_.erase(0, at);
        return continueTaggedStart(leading);
      }
      state_ = State::collectingJSONToolCall;
      std::optional<std::string> leading;
      size_t at = toolCallBuffer_.find(jsonObjectScanner_.startCharacter);
      if (at != std::string::npos) {
        leading = toolCallBuffer_.substr(0, at);
        toolCallBuffer_.erase(0, at);
      }
      return processCollectingJSONToolCall(leading);
    }
    case State::potentialToolCall:
      if (!heldUntil_.empty() && toolCallBuffer_.size() <= maximumToolCallBufferByteCount &&
          chunk.find_first_of(heldUntil_) == std::string::npos)
        return std::nullopt;
      heldUntil_.clear();
      return continueTaggedStart(std::nullopt);
    case State::collectingToolCall:
      return collectTaggedCall(std::nullopt);
    case State::collectingJSONToolCall:
      return processCollectingJSONToolCall(std::nullopt);
    case State::quarantiningOversizedToolCall:
      return skipQuarantined(chunk);
  }
  return std::nullopt;
}

std::optional<std::string> ToolCallProcessor::continueTaggedStart(
    const std::optional<std::string>& leading) {
  std::optional<std::string> released = scanTaggedStart(leading);
  if (state_ == State::potentialToolCall && tooltext::startsWith(toolCallBuffer_, *startTag_)) {
    state_ = State::collectingToolCall;
    frameFinder_ = parser_->frameFinder();
    return collectTaggedCall(released);
  }
  return released;
}

bool ToolCallProcessor::holdsOpenEndMarker(std::string_view rest, bool closed) const {
  // The tail may still become the end marker, or a near miss of it that runs to its ">":
  // released now, it would be stripped differently than if it had arrived whole. `closed`
  // says whether a ">" or "]" stands in the tail.
  if (!endTag_ || rest.size() > maximumToolCallBufferByteCount || closed) return false;
  if (tooltext::startsWith(*endTag_, rest)) return true;
  return agreeingCharacters(rest, 0, *endTag_) >= nearMissThreshold(*endTag_);
}

std::optional<std::string> ToolCallProcessor::scanTaggedStart(
    const std::optional<std::string>& leading) {
  const std::string& tag = *startTag_;
  const std::string startChar = firstCharacter(tag);
  std::string result = leading.value_or("");
  if (leading) recordResponse(*leading);
  size_t pending = 0, pos = 0;
  bool attempt = false;
  auto releaseSegment = [&](size_t end) {
    std::string segment = toolCallBuffer_.substr(pending, end - pending);
    std::string stripped = stripProtocolSpans(segment);
    recordResponse(stripped);
    result += attempt ? stripped : segment;
  };
  // A held text longer than any marker can only change with a byte that may end it (or, for a
  // near miss of the start tag, start another candidate); until one comes, later chunks are
  // added without a new scan. Kept only where the held text decides alone.
  auto holdUntil = [&](std::string triggers) {
    size_t stable = std::max(tag.size(), endTag_ ? endTag_->size() : 0) + 32;
    heldUntil_ = toolCallBuffer_.size() > stable ? std::move(triggers) : std::string();
  };
  size_t closer = toolCallBuffer_.find_first_of(">]");
  while (pos < toolCallBuffer_.size()) {
    std::string_view rest = std::string_view(toolCallBuffer_).substr(pos);
    if (closer != std::string::npos && closer < pos)
      closer = toolCallBuffer_.find_first_of(">]", pos);
    bool startsTag = tooltext::startsWith(rest, tag) || tooltext::startsWith(tag, rest);
    if (startsTag || holdsOpenEndMarker(rest, closer != std::string::npos)) {
      releaseSegment(pos);
      toolCallBuffer_.erase(0, pos);
      if (!startsTag) holdUntil(">]");
      return nonEmpty(result);
    }
    size_t next = toolCallBuffer_.find(startChar, pos + startChar.size());
    if (next == std::string::npos) next = toolCallBuffer_.size();
    if (auto found = protocolMarkerAttempt(toolCallBuffer_.substr(pos, next - pos), tag)) {
      // A near miss still open at the end of the buffer may yet grow to its ">": wait for it,
      // so that where the chunks happen to split does not change what is rejected.
      bool openAtEnd = pos + found->size() == toolCallBuffer_.size() && found->back() != '>' &&
                       found->back() != ']';
      if (openAtEnd && toolCallBuffer_.size() <= maximumToolCallBufferByteCount) {
        releaseSegment(pos);
        toolCallBuffer_.erase(0, pos);
        holdUntil(">]" + startChar);
        return nonEmpty(result);
      }
      releaseSegment(pos);
      reject(Reason::malformedSyntax, std::nullopt, std::nullopt, *found);
      pending = pos + found->size();
      attempt = true;
    }
    // A JSON object between the markers is still a bare-JSON candidate, as it would be had
    // the chunks split just before it.
    if (supportsBareJSONFallback_) {
      for (size_t brace = toolCallBuffer_.find('{', std::max(pending, pos + 1)); brace < next;
           brace = toolCallBuffer_.find('{', brace + 1)) {
        if (jsonObjectScanner_.evaluatePrefix(toolCallBuffer_, brace) ==
            JSONLeadingObjectScanner::PrefixState::notAnObject)
          continue;
        releaseSegment(brace);
        std::string tail = toolCallBuffer_.substr(brace);
        toolCallBuffer_.clear();
        state_ = State::normal;
        return combine(nonEmpty(result), deferChunk(std::move(tail)));
      }
    }
    pos = next;
  }
  releaseSegment(toolCallBuffer_.size());
  toolCallBuffer_.clear();
  state_ = State::normal;
  return nonEmpty(result);
}

std::optional<std::string> ToolCallProcessor::collectTaggedCall(
    std::optional<std::string> released) {
  // A call is judged by its own frame, wherever the chunks split: a frame that closes within the
  // limit is read even when more text follows in the buffer, and one that does not is rejected.
  std::optional<size_t> end;
  if (endTag_ && frameFinder_) end = frameFinder_->frameEnd(toolCallBuffer_);
  if ((!end || *end > maximumToolCallBufferByteCount) &&
      toolCallBuffer_.size() > maximumToolCallBufferByteCount)
    return combine(released, rejectOversizedNativeBuffer());
  if (!end) return released;
  return combine(released, closeFrame(*end));
}

std::optional<std::string> ToolCallProcessor::closeFrame(size_t end, bool atEndOfStream) {
  std::string payload = toolCallBuffer_.substr(0, end);
  std::string trailing = toolCallBuffer_.substr(end);
  state_ = State::normal;
  toolCallBuffer_.clear();
  frameFinder_.reset();
  std::vector<ToolCallFramePart> parts = parser_->readFrame(payload, tools_);
  bool anyCall =
      std::any_of(parts.begin(), parts.end(), [](const auto& p) { return p.call.has_value(); });
  // A frame the end of the stream cut off before its end tag is incomplete, not malformed.
  const bool cut = atEndOfStream && (!endTag_ || payload.find(*endTag_) == std::string::npos);
  std::string shown;
  if (!anyCall) {
    if (cut) {
      std::vector<ToolCall> rescued = recoveryScanner_
                                          ? recoveryScanner_->recoverEOSPayloads(payload)
                                          : std::vector<ToolCall>();
      if (!rescued.empty())
        collectRecoveryEvents(appendToolCalls(rescued, payload));
      else
        reject(Reason::incompleteOutput, std::nullopt, std::nullopt, payload);
    } else if (auto rescued = recoveryScanner_
                                  ? recoveryScanner_->recoverCompletePayload(payload, false)
                                  : std::optional<ToolCall>()) {
      collectRecoveryEvents({appendToolCall(*rescued, payload)});
    } else {
      reject(classifyCompletePayload(payload), std::nullopt, std::nullopt, payload);
    }
    return processTrailingText(trailing);
  }
  // Text written between a frame's calls is shown in its place; a call text in it that does
  // not read is rejected rather than dropped beside those that do.
  for (const auto& part : parts) {
    switch (part.kind) {
      case ToolCallFramePart::Kind::call:
        appendToolCall(*part.call, payload);
        break;
      case ToolCallFramePart::Kind::text: {
        std::string text = stripProtocolSpans(part.text);
        recordResponse(text);
        shown += text;
        break;
      }
      case ToolCallFramePart::Kind::unreadable:
        reject(classifyCompletePayload(part.text), std::nullopt, std::nullopt, part.text);
        break;
      case ToolCallFramePart::Kind::incomplete:
        reject(Reason::incompleteOutput, std::nullopt, std::nullopt, part.text);
        break;
    }
  }
  return combine(nonEmpty(shown), processTrailingText(trailing));
}

std::optional<std::string> ToolCallProcessor::processTrailingText(const std::string& trailing) {
  bool again = (startTag_ && trailing.find((*startTag_)[0]) != std::string::npos) ||
               (supportsBareJSONFallback_ && trailing.find('{') != std::string::npos);
  if (again) return deferChunk(trailing);
  if (trailing.empty()) return std::nullopt;
  recordResponse(trailing);
  return trailing;
}

std::optional<std::string> ToolCallProcessor::processCollectingJSONToolCall(
    const std::optional<std::string>& leading) {
  std::string taken;
  auto release = [&]() -> std::optional<std::string> {
    std::string all = leading.value_or("") + taken;
    recordResponse(stripProtocolSpans(all));
    return nonEmpty(all);
  };
  // A new candidate starts its count and its object anew; both then follow only new bytes.
  if (leading) {
    jsonObject_ = {};
    jsonTracked_ = 0;
    jsonCodePoints_ = 0;
  }
  for (size_t i = jsonTracked_; i < toolCallBuffer_.size(); ++i)
    jsonCodePoints_ +=
        !unicode::isUtf8ContinuationByte(static_cast<unsigned char>(toolCallBuffer_[i]));
  // Each character holds at least one code point, so only a longer candidate needs a count.
  if (jsonCodePoints_ > maxJSONFallbackBufferLength &&
      unicode::graphemeCount(toolCallBuffer_) > maxJSONFallbackBufferLength) {
    state_ = State::normal;
    taken = std::move(toolCallBuffer_);
    toolCallBuffer_.clear();
    return release();
  }
  if (jsonObjectScanner_.evaluatePrefix(toolCallBuffer_) ==
      JSONLeadingObjectScanner::PrefixState::notAnObject) {
    state_ = State::normal;
    taken = std::move(toolCallBuffer_);
    toolCallBuffer_.clear();
    if (size_t at = startTag_ ? taken.find(*startTag_) : std::string::npos;
        at != std::string::npos) {
      // Read again from the marker, not from the brace: the brace would start this same
      // candidate again, and the pass would never move forward.
      std::string before = leading.value_or("") + taken.substr(0, at);
      recordResponse(before);
      return combine(nonEmpty(before), deferChunk(taken.substr(at)));
    }
    return release();
  }
  // The buffer begins with the object's "{"; its braces are followed byte by byte, once.
  std::optional<JSONLeadingObjectScanner::Split> split;
  std::optional<size_t> close =
      jsonObject_.feed(std::string_view(toolCallBuffer_).substr(jsonTracked_));
  if (close) {
    *close += jsonTracked_;
    split = JSONLeadingObjectScanner::Split{toolCallBuffer_.substr(0, *close),
                                            toolCallBuffer_.substr(*close)};
  }
  jsonTracked_ = toolCallBuffer_.size();
  if (leading) recordResponse(*leading);
  if (!split) return leading ? nonEmpty(*leading) : std::nullopt;
  const char startChar = startTag_ ? (*startTag_)[0] : '{';
  bool trailingNeedsScan = split->trailing.find(startChar) != std::string::npos ||
                           split->trailing.find('{') != std::string::npos;
  if (auto call = parser_->parse(split->object, tools_)) {
    appendToolCall(*call, split->object);
    state_ = State::normal;
    toolCallBuffer_.clear();
    if (split->trailing.empty()) return leading ? nonEmpty(*leading) : std::nullopt;
    if (trailingNeedsScan) return combine(leading, deferChunk(split->trailing));
    recordResponse(split->trailing);
    return nonEmpty(leading.value_or("") + split->trailing);
  }
  bool rejected = rejectBareJSONPayloadIfNeeded(split->object);
  state_ = State::normal;
  toolCallBuffer_.clear();
  std::string visible = rejected ? std::string() : split->object;
  if (trailingNeedsScan) {
    recordResponse(visible);
    return combine(combine(leading, visible), deferChunk(split->trailing));
  }
  recordResponse(visible + split->trailing);
  return nonEmpty(leading.value_or("") + visible + split->trailing);
}

namespace {

bool isSeparatorChar(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The inline dialect ("llama3"): a call is a JSON object, after an optional "<|python_tag|>".
// Each candidate is judged by its own object, so calls separated by ";" or by markers give the
// same calls however the text is chunked; a "{" that cannot open an object ("{ int", "{a, b}")
// is text at once, and every byte is scanned a bounded number of times.
std::optional<std::string> ToolCallProcessor::processInlineChunk(const std::string& input) {
  // Text after a closed candidate is read here again, not by the recovery scanner, which has
  // already seen it. It is read from where the candidate stopped, not copied: a chunk of many
  // objects costs its length.
  std::string out, owned;
  std::string_view rest = input;
  while (true) {
    inlineUnread_ = 0;
    out += processInlineStep(rest).value_or("");
    if (inlineRest_) {
      owned = std::move(*inlineRest_);
      inlineRest_.reset();
      rest = owned;
      continue;
    }
    if (inlineUnread_ == 0) break;
    rest = rest.substr(rest.size() - inlineUnread_);
  }
  return nonEmpty(out);
}

std::optional<std::string> ToolCallProcessor::processInlineStep(std::string_view input) {
  switch (state_) {
    case State::normal:
      if (!heldMarkerTail_.empty()) {
        // The start of a marker held from the last chunk is read with this one.
        inlineRest_ = std::exchange(heldMarkerTail_, std::string()) + std::string(input);
        return std::nullopt;
      }
      return startInlineCandidate(input);
    case State::quarantiningOversizedToolCall:
      return skipInlineQuarantine(input);
    default:
      toolCallBuffer_ += input;
      return collectInlineCandidate();
  }
}

std::optional<std::string> ToolCallProcessor::startInlineCandidate(std::string_view chunk) {
  std::string lead;  // a held separator that turned out to be text
  if (afterInlineCall_) {
    size_t n = 0;
    while (n < chunk.size() && isSeparatorChar(chunk[n])) ++n;
    heldSeparator_.append(chunk.substr(0, n));
    chunk.remove_prefix(n);
    if (chunk.empty()) return std::nullopt;
    afterInlineCall_ = false;
    if (chunk[0] == '{' && heldSeparator_.find(';') != std::string::npos) {
      pendingSeparator_ = std::exchange(heldSeparator_, std::string());
    } else {
      lead = std::exchange(heldSeparator_, std::string());
    }
  }
  size_t brace = std::string::npos;
  for (size_t at = chunk.find('{'); at != std::string::npos; at = chunk.find('{', at + 1))
    if (jsonObjectScanner_.evaluatePrefix(chunk, at) !=
        JSONLeadingObjectScanner::PrefixState::notAnObject) {
      brace = at;
      break;
    }
  if (brace == std::string::npos) {
    std::string text = std::exchange(pendingSeparator_, std::string()) + lead + std::string(chunk);
    // A marker cut by the chunk boundary is neither shown nor lost: its start waits.
    for (size_t n = std::min(text.size(), kLlama3PythonTag.size() - 1); n > 0; --n) {
      if (std::string_view(text).substr(text.size() - n) == kLlama3PythonTag.substr(0, n)) {
        heldMarkerTail_ = text.substr(text.size() - n);
        text.resize(text.size() - n);
        break;
      }
    }
    if (text.find(kLlama3PythonTag) != std::string::npos) hasExplicitInlineMarker_ = true;
    recordResponse(stripProtocolSpans(text));
    return nonEmpty(text);
  }
  inlinePrefix_ = lead + std::string(chunk.substr(0, brace));
  // The candidate takes the chunk up to its object's closing brace when that is in the chunk;
  // the rest is read after it.
  JSONLeadingObjectScanner::Tracker probe;
  std::optional<size_t> close = probe.feed(chunk.substr(brace));
  size_t end = close ? brace + *close : chunk.size();
  toolCallBuffer_ = std::string(chunk.substr(brace, end - brace));
  inlineUnread_ = chunk.size() - end;
  inlineBraces_ = {};
  inlineScanned_ = 0;
  state_ = State::collectingToolCall;
  if (inlinePrefix_.find(kLlama3PythonTag) != std::string::npos) hasExplicitInlineMarker_ = true;
  std::string visiblePrefix = tooltext::removeAll(inlinePrefix_, kLlama3PythonTag);
  if (!visiblePrefix.empty() && !pendingSeparator_.empty()) {
    // Text between the separator and the object: the separator was just text.
    visiblePrefix = std::exchange(pendingSeparator_, std::string()) + visiblePrefix;
  }
  recordResponse(visiblePrefix);
  return combine(nonEmpty(visiblePrefix), collectInlineCandidate());
}

std::optional<std::string> ToolCallProcessor::collectInlineCandidate() {
  auto verdict = jsonObjectScanner_.evaluatePrefix(toolCallBuffer_);
  if (verdict == JSONLeadingObjectScanner::PrefixState::undecided) return std::nullopt;
  if (verdict == JSONLeadingObjectScanner::PrefixState::notAnObject) {
    // "{" then white space then something no object starts with: plain text after all.
    std::string text = std::move(toolCallBuffer_);
    toolCallBuffer_.clear();
    state_ = State::normal;
    std::string out = std::exchange(pendingSeparator_, std::string()) + text.substr(0, 1);
    recordResponse(out);
    inlineRest_ = text.substr(1);
    return nonEmpty(out);
  }
  std::optional<size_t> close =
      inlineBraces_.feed(std::string_view(toolCallBuffer_).substr(inlineScanned_));
  if (close) *close += inlineScanned_;
  inlineScanned_ = toolCallBuffer_.size();
  if (!close || *close > maximumToolCallBufferByteCount) {
    if (toolCallBuffer_.size() <= maximumToolCallBufferByteCount) return std::nullopt;
    std::string trailing = close ? toolCallBuffer_.substr(*close) : std::string();
    if (close) toolCallBuffer_.resize(*close);
    pendingSeparator_.clear();
    rejectOversizedNativeBuffer();
    if (!close) return std::nullopt;  // skipped up to the object's closing brace
    state_ = State::normal;
    if (!trailing.empty()) inlineRest_ = std::move(trailing);
    return std::nullopt;
  }
  std::string payload = toolCallBuffer_.substr(0, *close);
  std::string trailing = toolCallBuffer_.substr(*close);
  toolCallBuffer_.clear();
  state_ = State::normal;
  bool explicitMarker = std::exchange(hasExplicitInlineMarker_, false);
  // Without the marker, only an object that names arguments is a call: a JSON example in prose
  // ({"name": "Ann", "age": 3}) stays text. The object is read for that once, and the same
  // reading names the rejection.
  std::optional<JSONToolIntent> intent;
  if (!explicitMarker) intent = inspectJSONToolIntent(payload);
  std::optional<ToolCall> call;
  if (explicitMarker || intent) call = parser_->parse(payload, tools_);
  std::string out;
  if (call) {
    appendToolCall(*call, inlinePrefix_ + payload);
    pendingSeparator_.clear();
    afterInlineCall_ = true;
  } else {
    if (explicitMarker) intent = inspectJSONToolIntent(payload);
    bool rejected = rejectInlinePayloadIfNeeded(payload, explicitMarker, intent);
    out = std::exchange(pendingSeparator_, std::string()) + (rejected ? std::string() : payload);
    recordResponse(out);
  }
  inlinePrefix_.clear();
  if (!trailing.empty()) inlineRest_ = std::move(trailing);
  return nonEmpty(out);
}

std::optional<std::string> ToolCallProcessor::skipInlineQuarantine(std::string_view chunk) {
  std::optional<size_t> close = inlineBraces_.feed(chunk);
  if (!close) return std::nullopt;
  state_ = State::normal;
  inlineUnread_ = chunk.size() - *close;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Ordered outputs and draining

std::vector<ToolCallProcessor::Output> ToolCallProcessor::drainOrderedQueue() {
  drainToolCalls();
  drainRejectedToolCalls();
  std::vector<Output> out = std::move(orderedOutputQueue_);
  orderedOutputQueue_.clear();
  return out;
}

std::vector<ToolCallProcessor::Output> ToolCallProcessor::processChunkOutputs(
    const std::string& chunk) {
  orderedOutputEnabled_ = true;
  size_t before = orderedOutputQueue_.size();
  std::optional<std::string> text = processChunk(chunk);
  if (orderedOutputQueue_.size() == before && text) recordResponse(stripProtocolSpans(*text));
  return drainOrderedQueue();
}

std::vector<ToolCall> ToolCallProcessor::drainToolCalls() {
  std::vector<ToolCall> out = std::move(toolCalls_);
  toolCalls_.clear();
  return out;
}

std::vector<RejectedToolCall> ToolCallProcessor::drainRejectedToolCalls() {
  std::vector<RejectedToolCall> out = std::move(rejectedToolCalls_);
  rejectedToolCalls_.clear();
  return out;
}

std::vector<ToolCallRecoveryEvent> ToolCallProcessor::drainRecoveryEvents() {
  std::vector<ToolCallRecoveryEvent> out = std::move(recoveryEvents_);
  recoveryEvents_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Accepting and rejecting

void ToolCallProcessor::reject(Reason reason, std::optional<std::string> toolName,
                               std::optional<std::string> callID, const std::string& rawText,
                               std::optional<std::string> detail) {
  RejectedToolCall rejection(
      reason, format_, std::move(toolName), std::move(callID), rawText,
      detail ? std::move(detail) : std::optional<std::string>(detailFor(reason)));
  rejectedToolCalls_.push_back(rejection);
  ++rejectedToolCallCount_;
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output::rejected(std::move(rejection)));
}

bool ToolCallProcessor::appendToolCall(const ToolCall& call, const std::string& rawText) {
  if (allowedToolNames_ && !allowedToolNames_->count(unicode::nfc(call.function.name))) {
    reject(Reason::undeclaredTool, call.function.name, call.id, rawText);
    return false;
  }
  ToolCall normalized = ToolArgumentNormalization::normalize(call, tools_);
  if (validationPolicy_ == ToolCallValidationPolicy::strict) {
    auto result = ToolSchemaValidator::validate(normalized.function.arguments,
                                                normalized.function.name, tools_);
    if (result.kind == ToolSchemaValidator::Result::Kind::invalid) {
      reject(Reason::invalidArguments, normalized.function.name, normalized.id, rawText,
             ToolSchemaValidator::describe(result.violations, 3));
      return false;
    }
  }
  ToolCall final = normalizedToolCall(std::move(normalized));
  toolCalls_.push_back(final);
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output::call(std::move(final)));
  return true;
}

std::vector<bool> ToolCallProcessor::appendToolCalls(const std::vector<ToolCall>& calls,
                                                     const std::string& rawText) {
  std::vector<bool> answers;
  for (const auto& c : calls) answers.push_back(appendToolCall(c, rawText));
  return answers;
}

ToolCall ToolCallProcessor::normalizedToolCall(ToolCall call) {
  if (call.id && !call.id->empty() && !emittedToolCallIDs_.count(*call.id)) {
    emittedToolCallIDs_.insert(*call.id);
    return call;
  }
  std::string candidate;
  do {
    std::string hex = makeUUIDHexDigits();
    if (format_ == ToolCallFormat::mistral) {
      candidate = hex.substr(0, 9);
    } else {
      std::transform(hex.begin(), hex.end(), hex.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      candidate = "call_" + hex;
    }
  } while (emittedToolCallIDs_.count(candidate));
  emittedToolCallIDs_.insert(candidate);
  call.id = candidate;
  return call;
}

std::optional<ToolCallProcessor::JSONToolIntent> ToolCallProcessor::inspectJSONToolIntent(
    const std::string& payload) const {
  // An intent needs an "arguments" or "parameters" key; without an escape or a removed marker
  // joining the text around it, such a key is spelt out in the text. Prose objects ({"k": 1})
  // need no parse for that.
  if (payload.find('\\') == std::string::npos && !tooltext::contains(payload, kLlama3PythonTag) &&
      !tooltext::contains(payload, "arguments") && !tooltext::contains(payload, "parameters"))
    return std::nullopt;
  std::string text(tooltext::trim(tooltext::removeAll(payload, kLlama3PythonTag)));
  if (startTag_) {
    size_t at = text.find(*startTag_);
    if (at != std::string::npos) text = text.substr(at + startTag_->size());
  }
  if (endTag_) {
    size_t at = text.find(*endTag_);
    if (at != std::string::npos) text = text.substr(0, at);
  }
  text = std::string(tooltext::trim(text));
  try {
    JSONValue outer = parseJSON(text);
    if (outer.isObject()) {
      const JSONValue* f = outer.find("function");
      const JSONValue& object = (f && f->isObject()) ? *f : outer;
      std::optional<std::string> name;
      if (const JSONValue* n = object.find("name"); n && n->isString()) name = n->asString();
      std::optional<std::string> id;
      if (const JSONValue* v = outer.find("id"); v && v->isString())
        id = v->asString();
      else if (const JSONValue* w = object.find("id"); w && w->isString())
        id = w->asString();
      const JSONValue* arguments = object.find("arguments");
      if (!arguments) arguments = object.find("parameters");
      if (!arguments) return std::nullopt;
      if (!name || name->empty()) return JSONToolIntent{Reason::missingToolName, std::nullopt, id};
      bool objectArguments = arguments->isObject();
      if (!objectArguments && arguments->isString()) {
        try {
          objectArguments = parseJSON(arguments->asString()).isObject();
        } catch (const std::exception&) {
        }
      }
      return JSONToolIntent{objectArguments ? Reason::malformedSyntax : Reason::invalidArguments,
                            name, id};
    }
  } catch (const std::exception&) {
  }
  if (tooltext::contains(text, "\"name\"") &&
      (tooltext::contains(text, "\"arguments\"") || tooltext::contains(text, "\"parameters\"")))
    return JSONToolIntent{Reason::malformedSyntax, std::nullopt, std::nullopt};
  return std::nullopt;
}

RejectedToolCall::Reason ToolCallProcessor::classifyCompletePayload(
    const std::string& payload) const {
  if (auto intent = inspectJSONToolIntent(payload)) return intent->reason;
  if (namesEmptyFunction(payload)) return Reason::missingToolName;
  return Reason::malformedSyntax;
}

bool ToolCallProcessor::rejectBareJSONPayloadIfNeeded(const std::string& object) {
  auto intent = inspectJSONToolIntent(object);
  if (!intent) return false;
  reject(intent->reason, intent->toolName, intent->callID, object);
  return true;
}

bool ToolCallProcessor::rejectInlinePayloadIfNeeded(const std::string& payload, bool explicitMarker,
                                                    const std::optional<JSONToolIntent>& intent) {
  if (!explicitMarker && !intent) return false;
  if (intent)
    reject(intent->reason, intent->toolName, intent->callID, payload);
  else
    reject(classifyCompletePayload(payload), std::nullopt, std::nullopt, payload);
  return true;
}

std::optional<std::string> ToolCallProcessor::rejectOversizedNativeBuffer() {
  // The rejected text is the first limit + 1 bytes (to a character boundary), however much of the
  // call had arrived when it passed the limit.
  size_t cut = unicode::codePointBoundaryFrom(
      toolCallBuffer_, std::min(toolCallBuffer_.size(), maximumToolCallBufferByteCount + 1));
  std::string taken = toolCallBuffer_.substr(0, cut);
  std::string rest = toolCallBuffer_.substr(cut);
  toolCallBuffer_.clear();
  state_ = State::quarantiningOversizedToolCall;
  hasExplicitInlineMarker_ = false;
  size_t keep = endTag_ ? std::min(taken.size(), endTag_->size() - 1) : 0;
  quarantineTail_ = taken.substr(taken.size() - keep);
  reject(Reason::resourceLimitExceeded, std::nullopt, std::nullopt, taken);
  if (startTag_ && !endTag_) {
    // A call without an end tag ends with its arguments' object: the skip runs to the end of
    // the object open at the cut (or of the next one, when the cut fell before it), judged by
    // the rejected bytes alone, and what follows is read as usual.
    std::optional<JSONLeadingObjectScanner::CallSkip> skip =
        JSONLeadingObjectScanner::CallSkip::after(taken, *startTag_);
    if (!skip) {
      state_ = State::normal;
      return processTrailingText(rest);
    }
    quarantineSkip_ = *skip;
  }
  return skipQuarantined(rest);
}

std::optional<std::string> ToolCallProcessor::skipQuarantined(const std::string& chunk) {
  if (!endTag_) {
    if (!startTag_) return std::nullopt;
    std::optional<size_t> close = quarantineSkip_.feed(chunk);
    if (!close) return std::nullopt;
    state_ = State::normal;
    return processTrailingText(chunk.substr(*close));
  }
  std::optional<size_t> after = tooltext::findAcross(quarantineTail_, chunk, *endTag_);
  if (!after) return std::nullopt;
  state_ = State::normal;
  return processTrailingText(chunk.substr(*after));
}

std::optional<RejectedToolCall::Reason> ToolCallProcessor::rejectionReasonForResidual(
    const std::string& buffer, State state, bool explicitInlineMarker) const {
  auto asBareJSON = [&]() -> std::optional<Reason> {
    if (!inspectJSONToolIntent(buffer)) return std::nullopt;
    if (!jsonObjectScanner_.splitLeadingObject(buffer)) return Reason::incompleteOutput;
    return classifyCompletePayload(buffer);
  };
  switch (state) {
    case State::potentialToolCall:
      if (startTag_ && protocolMarkerAttempt(buffer, *startTag_))
        return partialMatch(buffer, *startTag_) ? Reason::incompleteOutput
                                                : Reason::malformedSyntax;
      return std::nullopt;
    case State::normal:
      return std::nullopt;
    case State::collectingToolCall:
      if (startTag_) {
        if (endTag_ && buffer.find(*endTag_) != std::string::npos)
          return classifyCompletePayload(buffer);
        return Reason::incompleteOutput;
      }
      if (explicitInlineMarker) {
        if (!jsonObjectScanner_.splitLeadingObject(buffer)) return Reason::incompleteOutput;
        return classifyCompletePayload(buffer);
      }
      return asBareJSON();
    case State::collectingJSONToolCall:
      return asBareJSON();
    case State::quarantiningOversizedToolCall:
      return Reason::resourceLimitExceeded;
  }
  return std::nullopt;
}

void ToolCallProcessor::collectRecoveryEvents(const std::vector<bool>& acceptedCandidates) {
  if (!recoveryScanner_) return;
  std::vector<ToolCallRecoveryEvent> events = recoveryScanner_->takeEvents();
  size_t n = std::min(events.size(), acceptedCandidates.size());
  for (size_t i = 0; i < n; ++i) {
    if (!acceptedCandidates[i]) continue;
    recoveryEvents_.push_back(events[i]);
    ++recoveredToolCallCount_;
  }
}

// ---------------------------------------------------------------------------------------------
// Protocol markers

std::string ToolCallProcessor::stripProtocolSpans(const std::string& input) const {
  // Text without any marker's first character has nothing to remove.
  bool mayHold = false;
  for (const auto& m : protocolMarkers_)
    mayHold = mayHold || input.find(m.first) != std::string::npos;
  if (!mayHold) return input;
  std::string text = input;
  // Each pass copies what it keeps into a new text instead of erasing in place, so that a text
  // with many markers costs its length.
  for (const auto& [marker, first, threshold] : protocolMarkers_) {
    // Exact occurrences; a start tag takes its whole span through a later end tag. A removal
    // may join the text around it into a new occurrence, which goes too.
    if (text.find(marker) != std::string::npos) {
      const bool spans = startTag_ && marker == *startTag_ && endTag_;
      std::string kept;
      kept.reserve(text.size());
      size_t from = 0;
      while (true) {
        // An occurrence that starts in the kept text's tail and ends in the rest.
        size_t joined = 0;
        for (size_t k = std::min(kept.size(), marker.size() - 1); k > 0; --k) {
          if (std::string_view(kept).substr(kept.size() - k) ==
                  std::string_view(marker).substr(0, k) &&
              std::string_view(text).substr(from, marker.size() - k) ==
                  std::string_view(marker).substr(k)) {
            joined = k;
            break;
          }
        }
        size_t end;
        if (joined) {
          kept.resize(kept.size() - joined);
          end = from + marker.size() - joined;
        } else {
          size_t at = text.find(marker, from);
          if (at == std::string::npos) break;
          kept.append(text, from, at - from);
          end = at + marker.size();
        }
        if (spans)
          if (size_t close = text.find(*endTag_, end); close != std::string::npos)
            end = close + endTag_->size();
        from = end;
      }
      kept.append(text, from, std::string::npos);
      text = std::move(kept);
    }
    // Near misses, from the marker's first character through the first ">" after it, else the
    // first "]", else the end.
    size_t pos = text.find(first);
    if (pos == std::string::npos) continue;
    const size_t lastGt = text.rfind('>'), lastBracket = text.rfind(']');
    std::string kept;
    kept.reserve(text.size());
    size_t from = 0;
    for (; pos != std::string::npos; pos = text.find(first, from)) {
      kept.append(text, from, pos - from);
      if (agreeingCharacters(text, pos, marker) >= threshold) {
        if (lastGt != std::string::npos && lastGt >= pos)
          from = text.find('>', pos) + 1;
        else if (lastBracket != std::string::npos && lastBracket >= pos)
          from = text.find(']', pos) + 1;
        else
          from = text.size();
        continue;
      }
      kept.append(first);
      from = pos + first.size();
    }
    kept.append(text, from, std::string::npos);
    text = std::move(kept);
  }
  return text;
}

std::optional<std::string> ToolCallProcessor::protocolMarkerAttempt(const std::string& text,
                                                                    const std::string& startTag) {
  if (startTag.empty()) return std::nullopt;
  size_t at = text.find(firstCharacter(startTag));
  if (at == std::string::npos) return std::nullopt;
  if (agreeingCharacters(text, at, startTag) < nearMissThreshold(startTag)) return std::nullopt;
  return text.substr(at, nearMissEnd(text, at) - at);
}

bool ToolCallProcessor::partialMatch(const std::string& buffer, const std::string& tag) {
  size_t n = std::min(buffer.size(), tag.size());
  return buffer.compare(0, n, tag, 0, n) == 0;
}

// ---------------------------------------------------------------------------------------------
// End of stream

std::string ToolCallProcessor::visiblePart(const std::string& text) const {
  if (!startTag_) return text;
  size_t pos = 0;
  while (true) {
    size_t start = text.find(*startTag_, pos);
    if (start == std::string::npos) return text;
    if (!endTag_) return text.substr(0, start);
    size_t close = text.find(*endTag_, start + startTag_->size());
    if (close == std::string::npos) return text.substr(0, start);
    pos = close + endTag_->size();
  }
}

std::optional<std::string> ToolCallProcessor::processNativeEOS(bool returnBufferedText) {
  switch (state_) {
    case State::normal: {
      // White space after a last inline call is text; a dangling ";" separator is not.
      std::string held = std::exchange(heldSeparator_, std::string());
      if (held.find(';') != std::string::npos) held.clear();
      held += std::exchange(pendingSeparator_, std::string());
      held += std::exchange(heldMarkerTail_, std::string());
      afterInlineCall_ = false;
      return nonEmpty(held);
    }
    case State::quarantiningOversizedToolCall:
      toolCallBuffer_.clear();
      quarantineTail_.clear();
      state_ = State::normal;
      hasExplicitInlineMarker_ = false;
      return std::nullopt;
    default:
      break;
  }
  if (toolCallBuffer_.empty()) {
    state_ = State::normal;
    hasExplicitInlineMarker_ = false;
    return std::nullopt;
  }
  const std::string buffer = toolCallBuffer_;
  bool found = false, rejected = false;

  // Several call pieces in one buffer: each is read on its own, so that a piece that does not
  // parse is reported rather than dropped beside one that does.
  std::vector<std::string> pieces;
  if (state_ == State::collectingToolCall && startTag_ &&
      tooltext::startsWith(buffer, *startTag_)) {
    for (size_t from = 0; from < buffer.size();) {
      size_t next = buffer.find(*startTag_, from + startTag_->size());
      if (next == std::string::npos) next = buffer.size();
      pieces.push_back(buffer.substr(from, next - from));
      from = next;
    }
  }
  if (pieces.size() > 1) {
    std::vector<std::string> unparsed;
    for (const auto& piece : pieces) {
      std::vector<ToolCall> calls = parser_->parseEOS(piece, tools_);
      if (calls.empty()) {
        if (!tooltext::isBlank(std::string_view(piece).substr(startTag_->size())))
          unparsed.push_back(piece);
        continue;
      }
      appendToolCalls(calls, piece);
      found = true;
    }
    if (found) {
      for (const auto& piece : unparsed) {
        bool closed = endTag_ && piece.find(*endTag_) != std::string::npos;
        reject(closed ? classifyCompletePayload(piece) : Reason::incompleteOutput, std::nullopt,
               std::nullopt, piece);
      }
    }
  } else {
    std::vector<ToolCall> calls = parser_->parseEOS(buffer, tools_);
    if (!calls.empty()) {
      appendToolCalls(calls, buffer);
      found = true;
    }
  }
  if (!found && recoveryScanner_) {
    std::vector<ToolCall> rescued = recoveryScanner_->recoverEOSPayloads(buffer);
    if (!rescued.empty()) {
      collectRecoveryEvents(appendToolCalls(rescued, buffer));
      found = true;
    }
  }
  if (!found) {
    if (auto reason = rejectionReasonForResidual(buffer, state_, hasExplicitInlineMarker_)) {
      reject(*reason, std::nullopt, std::nullopt, buffer);
      rejected = true;
    }
  }
  toolCallBuffer_.clear();
  state_ = State::normal;
  hasExplicitInlineMarker_ = false;
  afterInlineCall_ = false;
  heldSeparator_.clear();
  std::string separator = std::exchange(pendingSeparator_, std::string());
  inlinePrefix_.clear();
  if (returnBufferedText && !found && !rejected) return separator + buffer;
  return std::nullopt;
}

std::optional<std::string> ToolCallProcessor::closeOpenFramesAtEndOfStream() {
  // A frame that never closed may still end before the end of the stream (its dialect says
  // where); the text after it is read as text, not held in the frame's rejection.
  std::string out;
  while (state_ == State::collectingToolCall && frameFinder_) {
    std::optional<size_t> end = frameFinder_->frameEndAtEndOfStream(toolCallBuffer_);
    if (!end) break;
    out += closeFrame(*end, true).value_or("");
    out += drainDeferredChunks();
  }
  return nonEmpty(std::move(out));
}

std::optional<std::string> ToolCallProcessor::processEOS(bool returnBufferedText) {
  std::optional<std::string> first;
  if (recoveryScanner_) first = processRecoveryOutputs(recoveryScanner_->finish());
  first = combine(first, closeOpenFramesAtEndOfStream());
  return combine(first, processNativeEOS(returnBufferedText));
}

std::vector<ToolCallProcessor::Output> ToolCallProcessor::processEOSOutputs() {
  orderedOutputEnabled_ = true;
  if (recoveryScanner_) processRecoveryOutputs(recoveryScanner_->finish());
  closeOpenFramesAtEndOfStream();
  if (auto outputs = processDialectEOSOutputs()) return *outputs;
  size_t before = orderedOutputQueue_.size();
  std::optional<std::string> text = processNativeEOS(true);
  if (orderedOutputQueue_.size() == before && text)
    recordResponse(stripProtocolSpans(visiblePart(*text)));
  return drainOrderedQueue();
}

void ToolCallProcessor::recordEOSResidualOutputs(const std::string& input) {
  std::string text = input;
  while (startTag_) {
    std::optional<std::string> found = protocolMarkerAttempt(text, *startTag_);
    if (!found) break;
    size_t at = text.find(*found);
    recordResponse(stripProtocolSpans(visiblePart(text.substr(0, at))));
    reject(Reason::malformedSyntax, std::nullopt, std::nullopt, *found);
    text = text.substr(at + found->size());
  }
  recordResponse(stripProtocolSpans(visiblePart(text)));
}

std::optional<std::vector<ToolCallProcessor::Output>>
ToolCallProcessor::processDialectEOSOutputs() {
  bool collecting = state_ == State::potentialToolCall || state_ == State::collectingToolCall ||
                    state_ == State::collectingJSONToolCall;
  if (!collecting || toolCallBuffer_.empty() || !startTag_) return std::nullopt;
  std::optional<std::vector<ToolCallEndOfStreamPart>> parts =
      parser_->splitAtEndOfStream(toolCallBuffer_);
  if (!parts) return std::nullopt;
  toolCallBuffer_.clear();
  state_ = State::normal;
  frameFinder_.reset();
  for (const auto& part : *parts) {
    switch (part.kind) {
      case ToolCallEndOfStreamPart::Kind::text:
        recordEOSResidualOutputs(part.text);
        break;
      case ToolCallEndOfStreamPart::Kind::incomplete:
        reject(Reason::incompleteOutput, std::nullopt, std::nullopt, part.text);
        break;
      case ToolCallEndOfStreamPart::Kind::payload:
        if (std::vector<ToolCall> calls = parser_->parseAll(part.text, tools_); !calls.empty()) {
          appendToolCalls(calls, part.text);
        } else if (auto rescued = recoveryScanner_
                                      ? recoveryScanner_->recoverCompletePayload(part.text, false)
                                      : std::optional<ToolCall>()) {
          collectRecoveryEvents({appendToolCall(*rescued, part.text)});
        } else {
          reject(classifyCompletePayload(part.text), std::nullopt, std::nullopt, part.text);
        }
        break;
    }
  }
  return drainOrderedQueue();
}

}  // namespace corlith
