/*
 * Splits streamed model output into text, protected text, tool calls recovered from other
 * dialects, and rejected candidates. process() appends a chunk to buffer_ and runs step() until
 * the front needs more input. context_ says which construct is open there; in the response context
 * responsePass() finds the next one through the signal table built by the constructor. Tail bytes
 * that may begin a signal wait for the next chunk. finish() must follow the last chunk, as it
 * settles what is still buffered and resets the state. The payload methods judge finished text and
 * leave buffer_ alone.
 */
#include "runtime/tools/text_tool_call_recovery_scanner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "platform/json/json.h"
#include "platform/unicode/unicode.h"
#include "runtime/tools/json_leading_object_scanner.h"
#include "runtime/tools/parsers/gemma_function_parser.h"
#include "runtime/tools/parsers/json_prefix_scanner.h"
#include "runtime/tools/parsers/json_tool_call_parser.h"
#include "runtime/tools/parsers/llama3_tool_call_parser.h"
#include "runtime/tools/parsers/qwen35_tool_call_parser.h"
#include "runtime/tools/parsers/qwen_xml_payload_scanner.h"
#include "runtime/tools/parsers/structured_text_scanner.h"
#include "runtime/tools/parsers/tool_call_frame_scanner.h"
#include "runtime/tools/tool_call_parser.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

namespace {

using Output = TextToolCallRecoveryScanner::Output;
using Reason = RejectedToolCall::Reason;
using Dialect = ToolCallRecoveryEvent::Dialect;

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kGemma4Open = "<|tool_call>";
constexpr std::string_view kGemma4Close = "<tool_call|>";
constexpr std::string_view kGemma4EscapeMarker = "<|\"|>";
constexpr std::string_view kMistralMarker = "[TOOL_CALLS]";
constexpr std::string_view kArgsMarker = "[ARGS]";
constexpr std::string_view kCallIDMarker = "[CALL_ID]";

// Other dialects with an explicit opening marker, in the order they are always tried.
enum class ExplicitKind { toolCallFrame, gemma4, qwenFunction, mistral };
struct ExplicitMarker {
  std::string_view text;
  ExplicitKind kind;
};
// The order matters twice: the constructor adds these to the signal table in this order, and
// recoverCompletePayload() returns the first entry that yields an allowed call.
constexpr ExplicitMarker kExplicitMarkers[] = {
    {kToolCallOpen, ExplicitKind::toolCallFrame},
    {kGemma4Open, ExplicitKind::gemma4},
    {QwenXMLPayloadScanner::functionOpen, ExplicitKind::qwenFunction},
    {kMistralMarker, ExplicitKind::mistral},
};

Dialect dialectOf(ExplicitKind kind) {
  switch (kind) {
    case ExplicitKind::toolCallFrame:
      return Dialect::toolCallFrame;
    case ExplicitKind::gemma4:
      return Dialect::gemma4;
    case ExplicitKind::qwenFunction:
      return Dialect::qwenFunction;
    case ExplicitKind::mistral:
      return Dialect::mistral;
  }
  return Dialect::toolCallFrame;
}

// Bytes with which every fixed signal (and every format's start tag) begins.
bool isInterestingByte(char c) {
  // earliestConstruct() and the fast paths skip text without these bytes, so a signal that begins
  // with another byte would not be found until that byte is added here.
  return c == '<' || c == '[' || c == '{' || c == '"' || c == '`' || c == '~';
}
bool hasInterestingByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), isInterestingByte);
}

// Text is handled by code point: the byte offset where the last code point starts.
size_t lastCodePointStart(std::string_view s) {
  return s.empty() ? 0 : unicode::codePointStart(s, s.size() - 1);
}

std::optional<char32_t> lastCharacter(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return unicode::decodeUtf8At(s, lastCodePointStart(s)).value;
}

// Tells whether a declared name is only the tail of a longer one: with "search" declared, the "_"
// in "my_search[ARGS]" rules the match out.
bool isToolNameContinuation(char32_t c) {
  return c == '_' || c == '.' || c == '-' || unicode::isLetterOrNumber(c);
}

// Returns the text's size when nothing but whitespace is left, which candidateExtent() reads as a
// need for more input.
size_t skipWhitespace(std::string_view s, size_t i) {
  while (size_t w = tooltext::whitespaceLengthAt(s, i)) i += w;
  return i;
}

std::string trimmed(std::string_view s) { return std::string(tooltext::trim(s)); }

// Text read from its front, construct by construct. Reading moves an offset; the bytes before
// it are dropped only once they outweigh the rest, so a long chunk read in many small pieces
// costs time linear in its length.
class FrontBuffer {
 public:
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return head_ == data_.size(); }
  // The view points into data_. Appending, assigning, clearing, or consuming the last byte makes
  // it stale, so take a copy of what is needed before changing the buffer.
  std::string_view view() const { return std::string_view(data_).substr(head_); }
  operator std::string_view() const { return view(); }
  char operator[](size_t i) const { return data_[head_ + i]; }
  size_t find(std::string_view s, size_t from = 0) const { return view().find(s, from); }
  size_t find(char c, size_t from = 0) const { return view().find(c, from); }
  std::string substr(size_t from, size_t n = std::string::npos) const {
    return std::string(view().substr(from, n));
  }
  // Drops the first n bytes.
  void consume(size_t n) {
    // A count past the end empties the buffer instead of moving the offset out of range.
    head_ += std::min(n, size());
    // Emptying goes through clear(), which also raises endVersion_, so a hold-back measured on the
    // old text is not reused.
    if (head_ == data_.size()) clear();
  }
  std::string take() {
    std::string out(view());
    clear();
    return out;
  }
  void clear() {
    data_.clear();
    head_ = 0;
    ++endVersion_;
  }
  void assign(std::string_view s) {
    data_.assign(s);
    head_ = 0;
    ++endVersion_;
  }
  FrontBuffer& operator+=(std::string_view s) {
    // The rest is moved only when it is no larger than the dropped part. With 600 of 1000 bytes
    // read, 400 are moved; with 300 read, the offset stays and nothing is moved.
    if (head_ > 0 && head_ >= size()) {
      data_.erase(0, head_);
      head_ = 0;
    }
    data_.append(s);
    ++endVersion_;
    return *this;
  }
  // Changes whenever the end of the text may have: dropping bytes at the front keeps it.
  uint64_t endVersion() const { return endVersion_; }

 private:
  std::string data_;
  size_t head_ = 0;
  uint64_t endVersion_ = 0;
};

class StandardRecoveryScanner final : public TextToolCallRecoveryScanner {
 public:
  StandardRecoveryScanner(ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
                          ToolSpecList tools, const std::set<std::string>& allowedToolNames,
                          size_t maximumBufferedByteCount);

  bool consumeIfPassThrough(const std::string& chunk) override;
  std::vector<Output> process(const std::string& chunk) override;
  std::vector<Output> finish() override;
  std::optional<ToolCall> recoverCompletePayload(const std::string& payload, bool atEOS) override;
  std::vector<ToolCall> recoverEOSPayloads(const std::string& text) override;
  // Hands the events over and leaves an empty list, so an event is reported once.
  std::vector<ToolCallRecoveryEvent> takeEvents() override { return std::exchange(events_, {}); }

 private:
  // An entry of the table that responsePass() acts on: the text that opens a construct and what to
  // do about it. Entries with the same first byte are tried in table order.
  struct Signal {
    enum class Kind {
      nativeFrame,
      reasoning,
      explicitCall,
      declaredArgs,
      nativeUntilEOS,
      nativeInlineJSON,
      opaqueJSONValue,
      codeBacktick,
      codeTilde
    };
    std::string text;
    Kind kind;
    std::string marker;  // nativeFrame: end marker; reasoning: close; declaredArgs: the name
    // Read for explicitCall signals; other kinds leave the default.
    ExplicitKind explicitKind = ExplicitKind::toolCallFrame;
  };
  // Holds its signal by value, because a declaredArgs signal is put together during the search and
  // is not in signals_.
  struct Construct {
    Signal signal;
    size_t start;
  };
  struct Context {
    // skipToMarker / skipJSON / skipObject drop the rest of an over-long call (to its end
    // marker, or its value's or arguments object's end); protectJSON shows the rest of an
    // over-long JSON value as protected text up to its end, passJSON as text. Later text is
    // read again.
    enum class Kind {
      reasoning,
      codeFence,
      codeSpan,
      nativeFrame,
      response,
      jsonValue,
      nativeUntilEOS,
      opaqueUntilEOS,
      skipToMarker,
      skipJSON,
      protectJSON,
      passJSON,
      skipObject
    };
    Kind kind = Kind::response;
    std::string marker;  // reasoning: close; nativeFrame: end marker
    char fence = '`';
    // The length of the opening run. A code fence closes with at least this many characters, a
    // code span with exactly this many.
    size_t count = 0;
  };
  struct PendingCandidate {
    bool isExplicit = true;
    ExplicitKind kind = ExplicitKind::toolCallFrame;
    std::string name;
    // The candidate stopped where any byte may decide it (between elements, inside a marker
    // or a name), not only its trigger.
    bool wakeOnAny = false;
    // Saves a rescan while the chunk lacks the byte that could complete the candidate: "}" ends
    // the arguments object of the mistral and declared-name shapes, ">" ends the closing tag of
    // the others.
    bool shouldInspect(std::string_view chunk) const {
      if (wakeOnAny) return true;
      char trigger = (!isExplicit || kind == ExplicitKind::mistral) ? '}' : '>';
      return chunk.find(trigger) != std::string_view::npos;
    }
  };
  struct Extent {
    // notACall: what follows the marker can never make a call of it; the marker is text.
    enum class Kind { complete, malformed, needMore, notACall } kind;
    // For complete and malformed, the length of the candidate counted from its marker, which must
    // stand at the start of the text.
    size_t end = 0;
    bool wakeOnAny = false;  // needMore: any byte may decide
  };

  // The limit itself is allowed: with a limit of 100, a text of 100 bytes passes and one of 101
  // does not.
  bool overLimit(std::string_view s) const { return s.size() > maximumBufferedByteCount_; }
  size_t holdBack(std::string_view text) const;
  // holdBack(buffer_), kept while the buffer's end stays and it is long enough that dropping
  // its front cannot change what the look back sees.
  size_t bufferHoldBack();
  struct HoldBackMemo {
    // Starts at a value the buffer's counter, which begins at 0, does not have, so the first call
    // measures.
    uint64_t endVersion = ~uint64_t(0);
    size_t value = 0;
  } holdBackMemo_;
  size_t longestPotentialSignalSuffix(std::string_view text) const;
  bool isLineStart(size_t position, std::string_view text) const;
  std::optional<size_t> closingFenceEnd(std::string_view text, char fence,
                                        size_t minimumCount) const;
  size_t closingFenceRetention(std::string_view text, char fence) const;
  std::optional<Construct> earliestConstruct(std::string_view text) const;

  // Releasing and producing.
  void emit(std::vector<Output>& out, Output::Kind kind, std::string text);
  void releaseFront(std::vector<Output>& out, Output::Kind kind, size_t bytes);
  void releaseAllButSuffix(std::vector<Output>& out, Output::Kind kind, size_t keep);
  void rejectText(std::vector<Output>& out, std::string raw, Reason reason,
                  std::optional<std::string> name);
  void produceCall(std::vector<Output>& out, ToolCall call, std::string raw, Dialect dialect,
                   ToolCallRecoveryEvent::Repair repair, bool incompleteAtEOS);
  void appendEvent(const ToolCall& call, Dialect dialect, ToolCallRecoveryEvent::Repair repair,
                   bool incompleteAtEOS);

  // One pass of the streaming loop; false stops the loop.
  bool step(std::vector<Output>& out);
  bool responsePass(std::vector<Output>& out);
  void rejectCandidate(std::vector<Output>& out, std::string candidate, ExplicitKind kind);

  // Candidates.
  Extent candidateExtent(ExplicitKind kind, std::string_view text) const;
  std::optional<ToolCall> recoverExplicit(const std::string& text, ExplicitKind kind,
                                          bool allowMissingOuterEnd) const;
  std::optional<ToolCall> recoverDeclaredArgs(std::string_view text, const std::string& name) const;
  std::optional<ToolCall> parseMistralStyle(std::string_view text,
                                            const std::optional<std::string>& expectedName) const;
  std::optional<std::string> extractToolName(std::string_view text, ExplicitKind kind) const;
  static std::optional<std::string> extractXMLFunctionName(std::string_view text);
  std::optional<ToolCall> recoverFramedPayload(std::string_view text) const;
  bool isAllowed(const std::string& name) const {
    return allowedToolNames_.count(unicode::nfc(name)) > 0;
  }
  bool isDeclared(const std::string& name) const;

  bool supportsBareJSON_ = false;
  bool inlineJSONCalls_ = false;  // the primary dialect writes calls as bare objects, untagged
  JSONPrefixScanner jsonPrefixScanner_;
  ToolCallFormat primaryFormat_;
  ToolCallRecoveryPolicy policy_;
  ToolSpecList tools_;
  // The same tools wrapped in the optional that the dialect parsers take, so it need not be built
  // for each parse.
  std::optional<ToolSpecList> toolsOption_;
  // Kept in NFC, the form isAllowed() gives a name before it looks it up.
  std::set<std::string> allowedToolNames_;
  // Kept as spelled by the caller, since these are compared byte by byte with the text, the
  // longest first.
  std::vector<std::string> allowedToolNamesByLength_;
  size_t longestAllowedNameBytes_ = 0;
  std::vector<Signal> signals_;
  std::array<std::vector<size_t>, 256>
      signalsByFirstByte_;  // indices into signals_, in table order
  // Holds proper prefixes. A whole signal is found by earliestConstruct(), so it needs no holding
  // back on its own account.
  std::unordered_set<std::string> potentialSignalPrefixes_;
  size_t maximumPotentialSignalPrefixLength_ = 0;  // code points
  // This set and the first-byte table below are cheap filters that spare most suffixes a string
  // copy and a hash lookup.
  std::unordered_set<char32_t> potentialPrefixEndCharacters_;
  std::array<bool, 256> potentialPrefixFirstBytes_{};
  size_t maximumBufferedByteCount_;
  JSONLeadingObjectScanner jsonScanner_{'{'};
  StructuredTextScanner gemmaScanner_{{'"'}, std::string(kGemma4EscapeMarker)};
  Qwen35ToolCallParser framedParser_{std::string(kToolCallOpen), std::string(kToolCallClose)};
  GemmaFunctionParser gemmaParser_{std::string(kGemma4Open), std::string(kGemma4Close),
                                   std::string(kGemma4EscapeMarker)};

  std::vector<ToolCallRecoveryEvent> events_;
  FrontBuffer buffer_;
  Context context_;
  std::optional<char32_t> previousSourceCharacter_;
  std::optional<PendingCandidate> pendingCandidate_;
  // Over-long candidates: the bytes before the cut (an end marker may straddle it) and the
  // nesting of a JSON value being skipped or protected.
  struct ValueTracker {
    int depth = 0;
    bool inString = false, escaped = false;
    std::optional<size_t> feed(std::string_view text);
  };
  // Set when a native frame is cut at the limit, and searched together with the buffer in the
  // skipToMarker context.
  std::string skipTail_;
  ValueTracker skipValue_;
  JSONLeadingObjectScanner::CallSkip skipObject_;
  std::unique_ptr<ToolCallParser> primaryParser_;
  std::unique_ptr<ToolCallFrameFinder> nativeFinder_;  // of the open native frame
  // The open inline-JSON candidate: where its "{" stands and how far its object was followed.
  struct InlineCandidate {
    size_t brace = std::string::npos;
    size_t scanned = 0;
    JSONLeadingObjectScanner::Tracker tracker;
  };
  InlineCandidate inlineCandidate_;
  // The first limit + 1 bytes (to a character boundary) of buffer_, removed from it.
  std::string takeOverLimitHead();
};

// Follows one JSON value over several calls and returns the offset just past its end within this
// text, or nothing while it is open. The first byte fed must open the value. After "{\"a\":[1" the
// depth is 2; feeding "]} x" then lowers it to 1 and 0 and returns 2.
std::optional<size_t> StandardRecoveryScanner::ValueTracker::feed(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"') {
        inString = false;
        // At depth 0 the string is the whole value, so its closing quote ends it.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if ((c == '}' || c == ']') && --depth <= 0)
      return i + 1;
  }
  return std::nullopt;
}

// Taking one byte more than the limit is enough to show the text is over it. The remainder stays
// in buffer_, so the skip contexts can look for the end of the call there.
std::string StandardRecoveryScanner::takeOverLimitHead() {
  size_t cut = unicode::codePointBoundaryFrom(
      buffer_, std::min(buffer_.size(), maximumBufferedByteCount_ + 1));
  std::string head = buffer_.substr(0, cut);
  buffer_.consume(cut);
  return head;
}

// Builds the signal table first and the lookup tables from it afterwards. The table's order is its
// priority where two signals match at the same position, so a new signal has to be placed with
// care.
StandardRecoveryScanner::StandardRecoveryScanner(ToolCallFormat primaryFormat,
                                                 ToolCallRecoveryPolicy policy, ToolSpecList tools,
                                                 const std::set<std::string>& allowedToolNames,
                                                 size_t maximumBufferedByteCount)
    : primaryFormat_(primaryFormat),
      policy_(policy),
      tools_(std::move(tools)),
      toolsOption_(tools_),
      maximumBufferedByteCount_(maximumBufferedByteCount) {
  for (const auto& name : allowedToolNames) allowedToolNames_.insert(unicode::nfc(name));
  allowedToolNamesByLength_.assign(allowedToolNames.begin(), allowedToolNames.end());
  for (const auto& name : allowedToolNamesByLength_)
    longestAllowedNameBytes_ = std::max(longestAllowedNameBytes_, name.size());
  // Longest first, so the search for a declared name takes the full one. For "web_search[ARGS]"
  // with both "search" and "web_search" allowed, "search" would match as well and then be dropped
  // for the "_" before it.
  std::stable_sort(allowedToolNamesByLength_.begin(), allowedToolNamesByLength_.end(),
                   [](const std::string& a, const std::string& b) {
                     return unicode::codePointCount(a) > unicode::codePointCount(b);
                   });

  primaryParser_ = createParser(primaryFormat);
  supportsBareJSON_ = primaryParser_->supportsBareJSON();
  std::optional<std::string> startTag = primaryParser_->startTag(),
                             endTag = primaryParser_->endTag();
  // True for a dialect that writes calls as bare objects and has no start tag to announce them.
  // Such objects go out as text, whatever their size, for the processor to judge.
  inlineJSONCalls_ = supportsBareJSON_ && (!startTag || startTag->empty());
  using K = Signal::Kind;
  // The primary dialect comes first and so wins ties. With an end tag its calls are framed;
  // without one they are kept until the output ends or the limit is passed.
  if (startTag && !startTag->empty()) {
    if (endTag && !endTag->empty())
      signals_.push_back({*startTag, K::nativeFrame, *endTag});
    else
      signals_.push_back({*startTag, K::nativeUntilEOS, ""});
  }
  if (primaryFormat == ToolCallFormat::llama3)
    signals_.push_back({std::string(kLlama3PythonTag), K::nativeInlineJSON, ""});
  // With recovery disabled the explicit markers are not signals, but native calls, reasoning, JSON
  // and code are still followed.
  if (policy != ToolCallRecoveryPolicy::disabled) {
    for (const auto& m : kExplicitMarkers) {
      // A marker that the primary dialect already uses stays native: its frame is handed on as
      // text and not parsed here.
      bool taken = std::any_of(signals_.begin(), signals_.end(),
                               [&](const Signal& s) { return s.text == m.text; });
      if (!taken) signals_.push_back({std::string(m.text), K::explicitCall, "", m.kind});
    }
  }
  signals_.push_back({"<thinking>", K::reasoning, "</thinking>"});
  signals_.push_back({"<think>", K::reasoning, "</think>"});
  signals_.push_back({"[THINK]", K::reasoning, "[/THINK]"});
  // The one-byte signals have to follow the longer ones that share their first byte. With "["
  // ahead of "[THINK]" or "[TOOL_CALLS]", those markers would be read as the start of a JSON
  // array.
  signals_.push_back({"{", K::opaqueJSONValue, ""});
  signals_.push_back({"[", K::opaqueJSONValue, ""});
  signals_.push_back({"\"", K::opaqueJSONValue, ""});
  signals_.push_back({"`", K::codeBacktick, ""});
  signals_.push_back({"~", K::codeTilde, ""});

  // Registers each proper prefix, cut between code points. "<think>" adds six, from "<" to
  // "<think", and a one-character signal adds none.
  auto addPrefixes = [&](const std::string& text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); i = unicode::nextCodePoint(text, i)) starts.push_back(i);
    for (size_t n = 1; n < starts.size(); ++n) {
      std::string prefix = text.substr(0, starts[n]);
      potentialSignalPrefixes_.insert(prefix);
      maximumPotentialSignalPrefixLength_ = std::max(maximumPotentialSignalPrefixLength_, n);
      potentialPrefixEndCharacters_.insert(*lastCharacter(prefix));
      potentialPrefixFirstBytes_[static_cast<unsigned char>(prefix[0])] = true;
    }
  };
  for (const auto& s : signals_) addPrefixes(s.text);
  // Indices are added in rising order, so each list keeps the table's priority.
  for (size_t i = 0; i < signals_.size(); ++i)
    if (!signals_[i].text.empty())
      signalsByFirstByte_[static_cast<unsigned char>(signals_[i].text[0])].push_back(i);
  // A declared name has no marker in front of it, so its own beginning must be held back. For
  // "sum" the prefixes run from "s" to "sum[ARGS", which means ordinary text ending in "s" waits
  // for the next chunk.
  if (policy == ToolCallRecoveryPolicy::permissive)
    for (const auto& name : allowedToolNamesByLength_) addPrefixes(name + std::string(kArgsMarker));
}

// ---------------------------------------------------------------------------------------------
// Measuring text

size_t StandardRecoveryScanner::longestPotentialSignalSuffix(std::string_view text) const {
  // Nothing is held if no prefix ends in the text's last character, so the walk below is skipped
  // for such text.
  auto last = lastCharacter(text);
  if (!last || !potentialPrefixEndCharacters_.count(*last)) return 0;
  // Walk back code point by code point, remembering each suffix start; try the longest first.
  std::vector<size_t> starts;
  size_t i = text.size();
  // No prefix has more code points than this, so a suffix that starts further back cannot be one.
  while (i > 0 && starts.size() < maximumPotentialSignalPrefixLength_) {
    i = lastCodePointStart(text.substr(0, i));
    starts.push_back(i);
  }
  // Only a suffix that begins as some prefix does is looked up (and copied for it).
  for (auto it = starts.rbegin(); it != starts.rend(); ++it)
    if (potentialPrefixFirstBytes_[static_cast<unsigned char>(text[*it])] &&
        potentialSignalPrefixes_.count(std::string(text.substr(*it))))
      return text.size() - *it;
  return 0;
}

size_t trailingRunLength(std::string_view text, char c) {
  size_t n = 0;
  while (n < text.size() && text[text.size() - 1 - n] == c) ++n;
  return n;
}

// A run that is not terminated reaches the end of the text and may grow with the next chunk, so
// its count is not final.
struct Run {
  size_t count;
  size_t end;
  bool terminated;
};
Run runLength(char c, std::string_view text, size_t from = 0) {
  size_t i = from;
  while (i < text.size() && text[i] == c) ++i;
  return {i - from, i, i < text.size()};
}

// Runs of fence characters are held as well, because their full length decides between a fence, a
// span and plain text. The longest need wins: "see ``" holds 2 bytes.
size_t StandardRecoveryScanner::holdBack(std::string_view text) const {
  return std::max({longestPotentialSignalSuffix(text), trailingRunLength(text, '`'),
                   trailingRunLength(text, '~')});
}

size_t StandardRecoveryScanner::bufferHoldBack() {
  // The suffix looks back at most that many code points (four bytes each at most), a run of
  // fences to the byte before it.
  size_t window = std::max(4 * maximumPotentialSignalPrefixLength_, holdBackMemo_.value + 1);
  // The memo holds while nothing was added at the end and the buffer still covers the window. With
  // a longest prefix of 11 code points and 2 bytes held, the window is max(44, 3) = 44 bytes, and
  // a shorter buffer is measured again.
  if (holdBackMemo_.endVersion == buffer_.endVersion() && buffer_.size() >= window)
    return holdBackMemo_.value;
  holdBackMemo_.value = holdBack(buffer_);
  holdBackMemo_.endVersion = buffer_.endVersion();
  return holdBackMemo_.value;
}

// Looks back over at most three spaces to a newline. When the text's front is reached first, the
// last character already sent out decides: none, a newline or a space counts as a line start.
// previousSourceCharacter_ therefore has to be up to date before this is called.
bool StandardRecoveryScanner::isLineStart(size_t position, std::string_view text) const {
  size_t spaces = 0, i = position;
  while (i > 0) {
    char c = text[i - 1];
    if (c == ' ') {
      ++spaces;
      --i;
      continue;
    }
    return c == '\n' && spaces <= 3;
  }
  if (spaces > 3) return false;
  return !previousSourceCharacter_ || *previousSourceCharacter_ == '\n' ||
         *previousSourceCharacter_ == ' ';
}

// Returns the offset just past a closing run. A run counts if it starts a line, with up to three
// spaces before it, and is at least as long as the opening one. For an opening run of 3,
// "x\n````\n" closes with the run of 4 and gives 6. No result means either no closing run or one
// that is not finished.
std::optional<size_t> StandardRecoveryScanner::closingFenceEnd(std::string_view text, char fence,
                                                               size_t minimumCount) const {
  for (size_t line = 0; line <= text.size();) {
    if (isLineStart(line, text)) {
      size_t i = line, spaces = 0;
      while (i < text.size() && text[i] == ' ' && spaces < 4) ++i, ++spaces;
      if (spaces < 4 && i < text.size() && text[i] == fence) {
        Run run = runLength(fence, text, i);
        if (run.count >= minimumCount) {
          if (!run.terminated) return std::nullopt;  // the run may still grow
          return run.end;
        }
      }
    }
    size_t newline = text.find('\n', line);
    if (newline == std::string_view::npos) break;
    line = newline + 1;
  }
  return std::nullopt;
}

// Keeps the last line while it consists of up to three spaces and then fence characters, since it
// may become the closing fence: "code\n  ``" keeps 4 bytes. An empty last line keeps nothing,
// because the newline sent out is remembered in previousSourceCharacter_.
size_t StandardRecoveryScanner::closingFenceRetention(std::string_view text, char fence) const {
  size_t newline = text.rfind('\n');
  size_t line = newline == std::string_view::npos ? 0 : newline + 1;
  // Without a newline the line began in text that is already gone, so what came before decides
  // whether a fence can stand here.
  if (newline == std::string_view::npos && !isLineStart(0, text)) return 0;
  std::string_view rest = text.substr(line);
  size_t i = 0;
  while (i < rest.size() && i < 3 && rest[i] == ' ') ++i;
  while (i < rest.size() && rest[i] == fence) ++i;
  return i == rest.size() ? rest.size() : 0;
}

// A span closes with a run of exactly the opening length; other runs are part of its content. With
// a count of 1, "a``b`c" passes over the run of 2 and returns 5, just past the single backtick.
std::optional<size_t> spanCloseEnd(std::string_view text, size_t count) {
  for (size_t i = text.find('`'); i != std::string_view::npos; i = text.find('`', i)) {
    Run run = runLength('`', text, i);
    // The run touches the end of the text, so its length, and with it the answer, is still open.
    if (!run.terminated) return std::nullopt;
    if (run.count == count) return run.end;
    i = run.end;
  }
  return std::nullopt;
}

// Sizes the tail that may be the beginning of a marker. For "</think>" and the text "ok</th" it is
// 4. The whole marker is left out of the comparison because the caller has searched for it before.
size_t longestSuffixMatchingPrefix(std::string_view text, std::string_view marker) {
  // Markers are ASCII here, so bytes and characters agree.
  size_t limit = std::min(marker.empty() ? 0 : marker.size() - 1, text.size());
  for (size_t n = limit; n > 0; --n)
    if (text.substr(text.size() - n) == marker.substr(0, n)) return n;
  return 0;
}

std::optional<StandardRecoveryScanner::Construct> StandardRecoveryScanner::earliestConstruct(
    std::string_view text) const {
  // Every signal begins with an interesting byte, so only those positions can start one; the
  // first position where any signal matches is the earliest, and table order breaks ties.
  // This keeps a pass linear in the distance to the construct, not in the buffer's length.
  std::optional<Construct> kept;
  // The loop ends at the first position with a match, and find_if jumps over the bytes between
  // possible starts.
  for (size_t at = 0; !kept && at < text.size(); ++at) {
    at = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                      isInterestingByte) -
         text.begin();
    if (at >= text.size()) break;
    for (size_t i : signalsByFirstByte_[static_cast<unsigned char>(text[at])]) {
      if (text.compare(at, signals_[i].text.size(), signals_[i].text) == 0) {
        kept = Construct{signals_[i], at};
        break;
      }
    }
  }
  // Names without a marker in front are looked for under the permissive policy alone.
  if (policy_ != ToolCallRecoveryPolicy::permissive) return kept;
  // A declared name that starts after the kept signal cannot win, so "[ARGS]" is looked for
  // only as far as such a name could reach.
  std::string_view searched = text;
  // With the kept signal at 40 and a longest name of 10 bytes the search ends at byte 56: a name
  // that starts at 40 has its "[ARGS]" complete by then.
  if (kept)
    searched = text.substr(
        0, std::min(text.size(), kept->start + longestAllowedNameBytes_ + kArgsMarker.size()));
  for (size_t args = searched.find(kArgsMarker); args != std::string_view::npos;
       args = searched.find(kArgsMarker, args + 1)) {
    const std::string* match = nullptr;
    // The first hit is the longest name that ends right before the marker.
    for (const auto& name : allowedToolNamesByLength_) {
      if (name.size() <= args && text.substr(args - name.size(), name.size()) == name) {
        match = &name;
        break;
      }
    }
    if (!match) continue;
    size_t p = args - match->size();
    // This name belongs to the "[TOOL_CALLS]" in front of it, which is a signal of its own and
    // covers the whole call.
    if (tooltext::endsWith(text.substr(0, p), kMistralMarker)) continue;
    // At the front of the text the neighbour has already been sent out, so the remembered
    // character stands in for it.
    std::optional<char32_t> before =
        p == 0 ? previousSourceCharacter_
               : std::optional<char32_t>(
                     unicode::decodeUtf8At(text, lastCodePointStart(text.substr(0, p))).value);
    if (before && isToolNameContinuation(*before)) continue;
    // On equal positions the table's signal wins.
    if (kept && kept->start <= p) return kept;
    // In "use sum[ARGS]{" the table finds the "[" at 7 as a JSON value, while the name starts at
    // 4. The earlier start wins, so the call is seen whole.
    return Construct{Signal{*match + std::string(kArgsMarker), Signal::Kind::declaredArgs, *match},
                     p};
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------
// Releasing

void StandardRecoveryScanner::emit(std::vector<Output>& out, Output::Kind kind, std::string text) {
  // Empty text makes no output and leaves the remembered character as it was.
  if (text.empty()) return;
  // Must be read before the text is moved into the output.
  previousSourceCharacter_ = lastCharacter(text);
  Output o;
  o.kind = kind;
  o.text = std::move(text);
  out.push_back(std::move(o));
}

void StandardRecoveryScanner::releaseFront(std::vector<Output>& out, Output::Kind kind,
                                           size_t bytes) {
  bytes = std::min(bytes, buffer_.size());
  std::string front = buffer_.substr(0, bytes);
  buffer_.consume(bytes);
  emit(out, kind, std::move(front));
}

// Keeps the last bytes for the next chunk and releases the rest. When the part to keep covers the
// whole buffer, nothing goes out.
void StandardRecoveryScanner::releaseAllButSuffix(std::vector<Output>& out, Output::Kind kind,
                                                  size_t keep) {
  if (keep >= buffer_.size()) return;
  releaseFront(out, kind, buffer_.size() - keep);
}

// Reports the source text along with the reason, and the tool's name if one could be read. The
// text still updates the remembered character, so checks on what follows see the true neighbour.
void StandardRecoveryScanner::rejectText(std::vector<Output>& out, std::string raw, Reason reason,
                                         std::optional<std::string> name) {
  if (!raw.empty()) previousSourceCharacter_ = lastCharacter(raw);
  Output o;
  o.kind = Output::Kind::rejected;
  o.text = std::move(raw);
  o.reason = reason;
  o.toolName = std::move(name);
  out.push_back(std::move(o));
}

void StandardRecoveryScanner::appendEvent(const ToolCall& call, Dialect dialect,
                                          ToolCallRecoveryEvent::Repair repair,
                                          bool incompleteAtEOS) {
  ToolCallRecoveryEvent e;
  e.toolName = call.function.name;
  e.callID = call.id;
  e.selectedFormat = primaryFormat_;
  e.dialect = dialect;
  e.repair = repair;
  e.wasIncompleteAtEOS = incompleteAtEOS;
  events_.push_back(std::move(e));
}

// The event is recorded first, because it reads the name and ID from the call before the call is
// moved into the output. The source text travels with the call.
void StandardRecoveryScanner::produceCall(std::vector<Output>& out, ToolCall call, std::string raw,
                                          Dialect dialect, ToolCallRecoveryEvent::Repair repair,
                                          bool incompleteAtEOS) {
  appendEvent(call, dialect, repair, incompleteAtEOS);
  if (!raw.empty()) previousSourceCharacter_ = lastCharacter(raw);
  Output o;
  o.kind = Output::Kind::toolCall;
  o.text = std::move(raw);
  o.call = std::move(call);
  out.push_back(std::move(o));
}

// The name has to be taken out before the candidate is moved into the output.
void StandardRecoveryScanner::rejectCandidate(std::vector<Output>& out, std::string candidate,
                                              ExplicitKind kind) {
  std::optional<std::string> name = extractToolName(candidate, kind);
  // A readable name that is not allowed makes it an undeclared tool. No readable name, or an
  // allowed one, means the syntax was at fault.
  Reason reason = name && !isAllowed(*name) ? Reason::undeclaredTool : Reason::malformedSyntax;
  rejectText(out, std::move(candidate), reason, std::move(name));
}

// ---------------------------------------------------------------------------------------------
// Streaming

bool StandardRecoveryScanner::consumeIfPassThrough(const std::string& chunk) {
  // On true the caller can use the chunk as it stands, since no output is made for it. The
  // hold-back test is needed even without an interesting byte: under the permissive policy a chunk
  // may end in the first letters of a declared name.
  if (!buffer_.empty() || context_.kind != Context::Kind::response || hasInterestingByte(chunk) ||
      holdBack(chunk) > 0)
    return false;
  // Even text that bypasses the scanner has to be remembered here, because line starts, name
  // boundaries and quotes are judged by it.
  if (!chunk.empty()) previousSourceCharacter_ = lastCharacter(chunk);
  return true;
}

std::vector<Output> StandardRecoveryScanner::process(const std::string& chunk) {
  std::vector<Output> out;
  // Without an interesting byte the chunk can hold no construct, as even a declared name needs the
  // "[" of its marker. So the text goes straight out and only a possible beginning of a signal
  // enters the buffer.
  if (!pendingCandidate_ && buffer_.empty() && context_.kind == Context::Kind::response &&
      !hasInterestingByte(chunk)) {
    size_t h = holdBack(chunk);
    emit(out, Output::Kind::text, chunk.substr(0, chunk.size() - h));
    buffer_.assign(std::string_view(chunk).substr(chunk.size() - h));
    return out;
  }
  buffer_ += chunk;
  if (pendingCandidate_) {
    // The candidate still stands at the front, and nothing in this chunk can settle it, so it is
    // not scanned again. Passing the limit overrides this, as the candidate must then be given up.
    if (!overLimit(buffer_) && !pendingCandidate_->shouldInspect(chunk)) return out;
    // responsePass() sets this again if the candidate is still undecided.
    pendingCandidate_.reset();
  }
  // A step that returns true must have consumed bytes or changed the context. Otherwise this loop
  // would not end.
  while (!buffer_.empty() && step(out)) {
  }
  return out;
}

// Handles what stands at the front of the buffer in the current context. True means that the rest
// can be read at once; false means that the buffer is used up or has to wait for more input.
bool StandardRecoveryScanner::step(std::vector<Output>& out) {
  using C = Context::Kind;
  switch (context_.kind) {
    case C::reasoning: {
      size_t at = buffer_.find(context_.marker);
      if (at != std::string::npos) {
        releaseFront(out, Output::Kind::protectedText, at + context_.marker.size());
        // A default Context is the response context, so what follows is read as ordinary output
        // again.
        context_ = {};
        return true;
      }
      // The end of the buffer may be the first part of the closing marker. Releasing it would make
      // the marker unfindable in the next chunk.
      releaseAllButSuffix(out, Output::Kind::protectedText,
                          longestSuffixMatchingPrefix(buffer_, context_.marker));
      return false;
    }
    case C::codeFence: {
      if (auto end = closingFenceEnd(buffer_, context_.fence, context_.count)) {
        releaseFront(out, Output::Kind::protectedText, *end);
        context_ = {};
        return true;
      }
      releaseAllButSuffix(out, Output::Kind::protectedText,
                          closingFenceRetention(buffer_, context_.fence));
      return false;
    }
    case C::codeSpan: {
      if (auto end = spanCloseEnd(buffer_, context_.count)) {
        releaseFront(out, Output::Kind::protectedText, *end);
        context_ = {};
        return true;
      }
      // A backtick run at the end may still grow, and its length decides whether it closes the
      // span.
      releaseAllButSuffix(out, Output::Kind::protectedText, trailingRunLength(buffer_, '`'));
      return false;
    }
    case C::nativeFrame: {
      // Only the bytes new since the last look are searched, so a long frame costs its length.
      // The frame ends where the primary dialect says, so that the processor gets it whole.
      std::optional<size_t> end = nativeFinder_->frameEnd(buffer_);
      // A frame whose end is known but lies beyond the limit is treated like one that is still
      // open. An end within the limit lets the frame through even if the buffer as a whole is
      // larger.
      if (!end || *end > maximumBufferedByteCount_) {
        if (!overLimit(buffer_)) return false;
        // Over the limit: rejected once, the rest of its frame withheld, later text read again.
        std::string head = takeOverLimitHead();
        // One byte less than the marker is kept, so a marker cut in two by the head can still be
        // found. For "</tool_call>", 12 bytes long, that is up to 11 bytes.
        skipTail_ = head.substr(head.size() - std::min(head.size(), context_.marker.size() - 1));
        rejectText(out, std::move(head), Reason::resourceLimitExceeded, std::nullopt);
        // Only the kind changes; the marker in context_ is what the skip searches for.
        context_.kind = C::skipToMarker;
        return true;
      }
      std::string frame = buffer_.substr(0, *end);
      buffer_.consume(*end);
      context_ = {};
      if (overLimit(frame))
        rejectText(out, std::move(frame), Reason::resourceLimitExceeded, std::nullopt);
      else
        emit(out, Output::Kind::text, std::move(frame));
      return true;
    }
    case C::jsonValue: {
      // The value stays at the front of the buffer until it is decided, and responsePass() puts in
      // a new scanner when it enters this context.
      JSONPrefixScanner::Result r = jsonPrefixScanner_.scan(buffer_);
      switch (r.kind) {
        case JSONPrefixScanner::Result::Kind::complete: {
          std::string value = buffer_.substr(0, r.count);
          buffer_.consume(r.count);
          context_ = {};
          // An object in the inline dialect is the processor's to judge whatever its size: over
          // the limit it is a rejected call there, not text.
          bool asText =
              value[0] == '{' && supportsBareJSON_ && (inlineJSONCalls_ || !overLimit(value));
          emit(out, asText ? Output::Kind::text : Output::Kind::protectedText, std::move(value));
          return true;
        }
        // Only the opening byte becomes text. The rest is read again, so a call or a code span
        // after a stray bracket is still found.
        case JSONPrefixScanner::Result::Kind::invalid:
          context_ = {};
          releaseFront(out, Output::Kind::text, 1);
          return true;
        case JSONPrefixScanner::Result::Kind::needMore:
          if (!overLimit(buffer_)) return false;
          if (buffer_[0] == '{' || buffer_[0] == '[' || buffer_[0] == '"') {
            // Shown as protected text up to the value's end (an inline-dialect object goes on
            // to the processor as text); what follows is read again.
            skipValue_ = {};
            // The tracker has to see the bytes received so far before they are sent out, so that
            // it goes on at the right depth with the next chunk.
            skipValue_.feed(buffer_);
            bool asText = buffer_[0] == '{' && inlineJSONCalls_;
            emit(out, asText ? Output::Kind::text : Output::Kind::protectedText, buffer_.take());
            context_.kind = asText ? C::passJSON : C::protectJSON;
            return false;
          }
          [[fallthrough]];
        // The value's end can no longer be followed, so the rest of the output is shown as
        // protected text and no call is looked for in it.
        case JSONPrefixScanner::Result::Kind::tooDeep:
          emit(out, Output::Kind::protectedText, buffer_.take());
          context_.kind = C::opaqueUntilEOS;
          return false;
      }
      return false;
    }
    case C::nativeUntilEOS: {
      // Within the limit nothing is sent out here; finish() releases the call as text once the
      // output ends.
      if (!overLimit(buffer_)) return false;
      // Over the limit: rejected once; a call without an end tag ends with its arguments'
      // object, so the skip runs to that object's closing brace and later text is read again.
      std::string head = takeOverLimitHead();
      // Worked out from the head before it is moved into the rejection. The start tag is present,
      // as this context is entered through the signal made from it.
      std::optional<JSONLeadingObjectScanner::CallSkip> skip =
          JSONLeadingObjectScanner::CallSkip::after(head, *primaryParser_->startTag());
      rejectText(out, std::move(head), Reason::resourceLimitExceeded, std::nullopt);
      // Without a skip there is no arguments object to follow, so reading goes on as ordinary
      // output right after the head.
      if (skip) {
        skipObject_ = *skip;
        context_.kind = C::skipObject;
      } else {
        context_ = {};
      }
      return true;
    }
    case C::skipObject: {
      std::optional<size_t> end = skipObject_.feed(buffer_);
      // The whole buffer lies inside the rejected call, so it is dropped without any output.
      if (!end) {
        buffer_.clear();
        return false;
      }
      buffer_.consume(*end);
      context_ = {};
      return true;
    }
    case C::skipToMarker: {
      // skipTail_ takes part in the search for a marker that began before the cut. The result
      // counts bytes of buffer_, so it can be consumed directly.
      std::optional<size_t> after = tooltext::findAcross(skipTail_, buffer_, context_.marker);
      if (!after) {
        buffer_.clear();
        return false;
      }
      buffer_.consume(*after);
      context_ = {};
      return true;
    }
    case C::skipJSON:
    case C::protectJSON:
    case C::passJSON: {
      std::optional<size_t> end = skipValue_.feed(buffer_);
      // Without an end the whole buffer belongs to the value. With one, only the bytes up to it
      // do, and the rest is read as ordinary output.
      size_t n = end ? *end : buffer_.size();
      std::string part = buffer_.substr(0, n);
      buffer_.consume(n);
      // The three contexts share one tracker and differ in what they show: protected text, plain
      // text, or for skipJSON nothing at all.
      if (context_.kind == C::protectJSON) emit(out, Output::Kind::protectedText, std::move(part));
      if (context_.kind == C::passJSON) emit(out, Output::Kind::text, std::move(part));
      if (!end) return false;
      context_ = {};
      return true;
    }
    case C::opaqueUntilEOS:
      emit(out, Output::Kind::protectedText, buffer_.take());
      return false;
    case C::response:
      return responsePass(out);
  }
  return false;
}

// Finds the next construct, sends out the text before it, and acts on it once it stands at the
// front. Each case either consumes it, switches the context, or leaves it in place and returns
// false to wait.
bool StandardRecoveryScanner::responsePass(std::vector<Output>& out) {
  using K = Signal::Kind;
  size_t h = bufferHoldBack();
  std::optional<Construct> c = earliestConstruct(buffer_);
  if (h > 0) {
    size_t s = buffer_.size() - h;
    // A signal that starts inside the held tail is not certain yet: a final "[" may be a JSON
    // array or the beginning of "[THINK]". The text before the tail can go out, the tail waits.
    if (c && c->start >= s) {
      if (s > 0) releaseFront(out, Output::Kind::text, s);
      return false;
    }
  }
  if (!c) {
    releaseAllButSuffix(out, Output::Kind::text, h);
    return false;
  }
  // The next pass finds the construct at offset 0, which the cases below rely on. Sending the text
  // first also updates the remembered character that the quote and line-start checks read.
  if (c->start > 0) {
    releaseFront(out, Output::Kind::text, c->start);
    return true;
  }
  const Signal& signal = c->signal;
  switch (signal.kind) {
    case K::reasoning:
      // The opening marker is shown with the reasoning it belongs to, and consuming it here keeps
      // the context's search to the closing side.
      releaseFront(out, Output::Kind::protectedText, signal.text.size());
      context_ = {Context::Kind::reasoning, signal.marker};
      return true;
    case K::nativeFrame:
      context_ = {Context::Kind::nativeFrame, signal.marker};
      // A new finder for each frame, because it keeps the progress of its own search. The start
      // tag stays in the buffer, so the frame is measured from there.
      nativeFinder_ = primaryParser_->frameFinder();
      return true;
    case K::nativeUntilEOS:
      context_.kind = Context::Kind::nativeUntilEOS;
      return true;
    case K::nativeInlineJSON: {
      // The candidate stays at the front until it is decided; its object is tracked across
      // chunks, each byte once.
      InlineCandidate& ic = inlineCandidate_;
      // The brace is searched from where the last look ended. Once it is found, scanned is set to
      // it, so that the tracker is fed from the brace on.
      if (ic.brace == std::string::npos) {
        ic.brace = buffer_.find('{', ic.scanned);
        ic.scanned = ic.brace == std::string::npos ? buffer_.size() : ic.brace;
      }
      std::optional<size_t> close;
      if (ic.brace != std::string::npos) {
        close = ic.tracker.feed(buffer_.view().substr(ic.scanned));
        // The tracker counts from the bytes just fed. If 30 bytes were already scanned and the
        // first new byte closes the object, feed() gives 1 and the candidate is 31 bytes long.
        if (close) *close += ic.scanned;
        ic.scanned = buffer_.size();
      }
      // A copy is needed, because inlineCandidate_ is reset below before the position is used.
      size_t brace = ic.brace;
      if (close) {
        // The next candidate must start without a brace or a scan position from this one.
        inlineCandidate_ = {};
        std::string candidate = buffer_.substr(0, *close);
        buffer_.consume(candidate.size());
        if (overLimit(candidate))
          rejectText(out, std::move(candidate), Reason::resourceLimitExceeded, std::nullopt);
        else
          emit(out, Output::Kind::text, std::move(candidate));
        return true;
      }
      if (!overLimit(buffer_)) return false;
      inlineCandidate_ = {};
      // Over the limit: rejected once, the rest of its object skipped, later text read again.
      skipValue_ = {};
      // The tracker is given everything from the brace to the end of the buffer, not just the
      // head, so the skip goes on exactly with the next chunk. This must happen before the head is
      // removed.
      if (brace != std::string::npos) skipValue_.feed(std::string_view(buffer_).substr(brace));
      rejectText(out, takeOverLimitHead(), Reason::resourceLimitExceeded, std::nullopt);
      buffer_.clear();  // already seen by the tracker
      // Without a brace there is no object whose end could be awaited, so the rest of the output
      // is protected.
      context_.kind =
          brace != std::string::npos ? Context::Kind::skipJSON : Context::Kind::opaqueUntilEOS;
      return false;
    }
    case K::opaqueJSONValue:
      // A quote right after a letter or digit does not open a JSON string. In 5" the quote is
      // plain text, and reading on from it as a string would swallow the text behind it.
      if (buffer_[0] == '"' && previousSourceCharacter_ &&
          unicode::isLetterOrNumber(*previousSourceCharacter_)) {
        releaseFront(out, Output::Kind::text, 1);
        return true;
      }
      jsonPrefixScanner_ = JSONPrefixScanner();
      context_.kind = Context::Kind::jsonValue;
      return true;
    case K::codeBacktick: {
      Run run = runLength('`', buffer_);
      if (!run.terminated) return false;
      // Has to be asked before the run is released, since that removes it from the buffer and
      // changes the remembered character.
      bool lineStart = isLineStart(0, buffer_);
      releaseFront(out, Output::Kind::protectedText, run.count);
      // Three or more at a line start open a fence, which closes with a run at least as long.
      // Anything else opens a span: three backticks in mid-line end at the next run of exactly
      // three.
      if (run.count >= 3 && lineStart)
        context_ = {Context::Kind::codeFence, "", '`', run.count};
      else
        context_ = {Context::Kind::codeSpan, "", '`', run.count};
      return true;
    }
    case K::codeTilde: {
      Run run = runLength('~', buffer_);
      if (!run.terminated) return false;
      // Tildes make code only as a fence. A shorter run, or one inside a line, is sent out as text
      // and opens nothing.
      bool fence = run.count >= 3 && isLineStart(0, buffer_);
      releaseFront(out, fence ? Output::Kind::protectedText : Output::Kind::text, run.count);
      if (fence) context_ = {Context::Kind::codeFence, "", '~', run.count};
      return true;
    }
    case K::explicitCall: {
      Extent extent = candidateExtent(signal.explicitKind, buffer_);
      if (extent.kind == Extent::Kind::notACall) {
        // Only the marker becomes text. What follows is read again and may hold a construct of its
        // own.
        releaseFront(out, Output::Kind::text, signal.text.size());
        return true;
      }
      if (extent.kind == Extent::Kind::needMore) {
        if (!overLimit(buffer_)) {
          // The candidate stays in the buffer, and process() leaves it alone until a byte arrives
          // that could settle it.
          pendingCandidate_ = PendingCandidate{true, signal.explicitKind, "", extent.wakeOnAny};
          return false;
        }
        // An open candidate over the limit is rejected as a whole. Its end is unknown, so the rest
        // of the output is protected and not searched for calls.
        std::string candidate = buffer_.take();
        std::optional<std::string> name = extractToolName(candidate, signal.explicitKind);
        rejectText(out, std::move(candidate), Reason::resourceLimitExceeded, std::move(name));
        context_.kind = Context::Kind::opaqueUntilEOS;
        return true;
      }
      // Always past the marker, so the loop moves on.
      size_t end = std::min(std::max(extent.end, signal.text.size()), buffer_.size());
      std::string candidate = buffer_.substr(0, end);
      buffer_.consume(end);
      // A candidate is parsed only if its extent is complete and within the limit. A parse that
      // fails, or a name that is not allowed, ends in the same rejection as a malformed one.
      if (extent.kind == Extent::Kind::malformed) {
        rejectCandidate(out, std::move(candidate), signal.explicitKind);
      } else if (overLimit(candidate)) {
        std::optional<std::string> name = extractToolName(candidate, signal.explicitKind);
        rejectText(out, std::move(candidate), Reason::resourceLimitExceeded, std::move(name));
      } else if (auto call = recoverExplicit(candidate, signal.explicitKind, false)) {
        produceCall(out, std::move(*call), std::move(candidate), dialectOf(signal.explicitKind),
                    ToolCallRecoveryEvent::Repair::alternateDialect, false);
      } else {
        rejectCandidate(out, std::move(candidate), signal.explicitKind);
      }
      return true;
    }
    // A declared name followed by "[ARGS]" may be ordinary prose, so this case rejects nothing:
    // what makes no call is shown as text, and what is over the limit as protected text.
    case K::declaredArgs: {
      size_t brace = buffer_.find('{');
      std::optional<JSONLeadingObjectScanner::Split> split;
      if (brace != std::string::npos)
        split = jsonScanner_.splitLeadingObject(std::string_view(buffer_).substr(brace));
      if (split) {
        // The candidate runs from the name to the closing brace of its object; later bytes stay in
        // the buffer.
        std::string candidate = buffer_.substr(0, brace + split->object.size());
        buffer_.consume(candidate.size());
        if (overLimit(candidate)) {
          emit(out, Output::Kind::protectedText, std::move(candidate));
        } else if (auto call = recoverDeclaredArgs(candidate, signal.marker)) {
          produceCall(out, std::move(*call), std::move(candidate), Dialect::declaredArgs,
                      ToolCallRecoveryEvent::Repair::alternateDialect, false);
        } else {
          emit(out, Output::Kind::text, std::move(candidate));
        }
        return true;
      }
      if (overLimit(buffer_)) {
        emit(out, Output::Kind::protectedText, buffer_.take());
        context_.kind = Context::Kind::opaqueUntilEOS;
        return false;
      }
      // With isExplicit false the candidate waits for a "}", and the kind given here has no
      // effect.
      pendingCandidate_ = PendingCandidate{false, ExplicitKind::toolCallFrame, signal.marker};
      return false;
    }
  }
  return false;
}

// Decides what is left when the output ends. An unfinished native call goes out as text for the
// processor, a skipped remainder is dropped, open code, reasoning and JSON stay protected, and a
// candidate gets a last chance to become a call.
std::vector<Output> StandardRecoveryScanner::finish() {
  // Runs the loop once more without new bytes. A pending candidate that waits for its trigger is
  // left in the buffer and settled below.
  std::vector<Output> out = process("");
  if (!buffer_.empty()) {
    using C = Context::Kind;
    switch (context_.kind) {
      case C::reasoning:
      case C::codeFence:
      case C::codeSpan:
      case C::jsonValue:
      case C::opaqueUntilEOS:
        emit(out, Output::Kind::protectedText, buffer_.take());
        break;
      case C::nativeFrame:
      case C::nativeUntilEOS:
        emit(out, Output::Kind::text, buffer_.take());
        break;
      case C::skipToMarker:
      case C::skipJSON:
      case C::skipObject:
        buffer_.clear();
        break;
      case C::protectJSON:
        emit(out, Output::Kind::protectedText, buffer_.take());
        break;
      case C::passJSON:
        emit(out, Output::Kind::text, buffer_.take());
        break;
      case C::response: {
        std::optional<Construct> c = earliestConstruct(buffer_);
        std::string rest = buffer_.take();
        // A construct further back was never reached by the loop, so the rest goes out as text.
        if (!c || c->start != 0) {
          emit(out, Output::Kind::text, std::move(rest));
        } else if (c->signal.kind == Signal::Kind::explicitCall) {
          bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
          // Under the permissive policy a call may lack its closing marker here, since none can
          // arrive any more. Under the others the same check as in mid-stream applies.
          if (auto call = recoverExplicit(rest, c->signal.explicitKind, permissive)) {
            produceCall(out, std::move(*call), std::move(rest), dialectOf(c->signal.explicitKind),
                        permissive ? ToolCallRecoveryEvent::Repair::missingOuterClose
                                   : ToolCallRecoveryEvent::Repair::alternateDialect,
                        true);
          } else {
            // The name is read before the text is moved into the rejection.
            std::optional<std::string> name = extractToolName(rest, c->signal.explicitKind);
            rejectText(out, std::move(rest), Reason::incompleteOutput, std::move(name));
          }
        } else if (c->signal.kind == Signal::Kind::declaredArgs) {
          const std::string& name = c->signal.marker;
          std::optional<ToolCall> call;
          if (tooltext::startsWith(rest, name + std::string(kArgsMarker)))
            call = parseMistralStyle(rest, name);
          if (call) {
            produceCall(out, std::move(*call), std::move(rest), Dialect::declaredArgs,
                        ToolCallRecoveryEvent::Repair::alternateDialect, true);
          } else {
            emit(out, Output::Kind::text, std::move(rest));
          }
        } else {
          emit(out, Output::Kind::text, std::move(rest));
        }
        break;
      }
    }
  }
  // Resets the stream's state, so the scanner can be used for another output. events_ is left
  // alone and waits for takeEvents().
  buffer_.clear();
  context_ = {};
  pendingCandidate_.reset();
  previousSourceCharacter_.reset();
  inlineCandidate_ = {};
  return out;
}

// ---------------------------------------------------------------------------------------------
// Candidates

StandardRecoveryScanner::Extent StandardRecoveryScanner::candidateExtent(
    ExplicitKind kind, std::string_view text) const {
  using E = Extent::Kind;
  // A broken frame ends at its closing tag, or just before a new frame that opens first.
  auto closeFrom = [&](size_t from) -> Extent {
    // When neither tag is found both positions are npos, so the comparison is false and more input
    // is awaited. When only an opening tag is found, it counts as the smaller and the broken frame
    // ends just before it, which lets the new frame be read on its own.
    size_t at = text.find(kToolCallClose, from), open = text.find(kToolCallOpen, from);
    if (open < at) return {E::malformed, open};
    if (at == std::string_view::npos) return {E::needMore};
    return {E::malformed, at + kToolCallClose.size()};
  };
  // Stands for a stop between elements, where the very next byte may decide.
  const Extent any{E::needMore, 0, true};
  switch (kind) {
    case ExplicitKind::toolCallFrame: {
      // Relies on the marker standing at offset 0, as it does after responsePass() has released
      // the text before it.
      size_t i = skipWhitespace(text, kToolCallOpen.size());
      if (i >= text.size()) return any;
      // After the payload only whitespace may come before the closing tag. With anything else, a
      // partial tag included, closeFrom() looks for the frame's end.
      auto afterPayload = [&](size_t j) -> Extent {
        j = skipWhitespace(text, j);
        if (j >= text.size()) return any;
        if (tooltext::startsWith(text.substr(j), kToolCallClose))
          return {E::complete, j + kToolCallClose.size()};
        return closeFrom(j);
      };
      if (text[i] == '{') {
        auto split = jsonScanner_.splitLeadingObject(text.substr(i));
        // The trigger ">" is enough here, as the frame cannot be complete before its closing tag.
        if (!split) return {E::needMore};
        return afterPayload(i + split->object.size());
      }
      std::string_view rest = text.substr(i);
      if (tooltext::startsWith(rest, QwenXMLPayloadScanner::functionOpen)) {
        auto scan = QwenXMLPayloadScanner::scan(rest, false);
        if (scan.kind == QwenXMLPayloadScanner::ScanResult::Kind::malformed)
          return {E::malformed, i + scan.consumed};
        // If the scan is waiting for the end of a tag, the candidate sleeps until a ">" arrives;
        // otherwise any byte wakes it.
        if (scan.kind == QwenXMLPayloadScanner::ScanResult::Kind::needMore)
          return {E::needMore, 0, !scan.waitsForTagEnd};
        return afterPayload(i + scan.payload.end);
      }
      // The text so far is a beginning of the function opener, so the next bytes decide.
      if (tooltext::startsWith(QwenXMLPayloadScanner::functionOpen, rest)) return any;
      // Neither an object nor a function: no call follows this marker.
      return {E::notACall};
    }
    case ExplicitKind::gemma4: {
      size_t i = skipWhitespace(text, kGemma4Open.size());
      std::string_view rest = text.substr(std::min(i, text.size()));
      // "cal" may still become "call:", and so may an empty rest. The size test leaves the full
      // five characters to the next check.
      if (rest.size() < 5 && tooltext::startsWith("call:", rest)) return any;
      if (!tooltext::startsWith(rest, "call:")) return {E::notACall};
      // Used while no complete argument group can be found: the first closing marker then ends the
      // candidate as malformed, and without one more input is awaited.
      auto closeAnywhere = [&]() -> Extent {
        size_t at = text.find(kGemma4Close);
        if (at == std::string_view::npos) return {E::needMore};
        return {E::malformed, at + kGemma4Close.size()};
      };
      std::optional<size_t> open = gemmaScanner_.firstTopLevelIndex('{', text);
      if (!open) return closeAnywhere();
      std::optional<size_t> close = gemmaScanner_.endOfGroup(text, *open);
      if (!close) return closeAnywhere();
      // The closing marker is searched from the end of the argument group, and whatever stands
      // between the two becomes part of the candidate.
      size_t at = text.find(kGemma4Close, *close);
      if (at == std::string_view::npos) return {E::needMore};
      return {E::complete, at + kGemma4Close.size()};
    }
    case ExplicitKind::qwenFunction: {
      auto scan = QwenXMLPayloadScanner::scan(text, false);
      switch (scan.kind) {
        case QwenXMLPayloadScanner::ScanResult::Kind::complete:
          return {E::complete, scan.payload.end};
        case QwenXMLPayloadScanner::ScanResult::Kind::malformed:
          return {E::malformed, scan.consumed};
        case QwenXMLPayloadScanner::ScanResult::Kind::needMore:
          return {E::needMore, 0, !scan.waitsForTagEnd};
      }
      return {E::needMore};
    }
    case ExplicitKind::mistral: {
      // A call is a name, then its arguments: "[ARGS]", "[CALL_ID]" or the object itself.
      // Anything else after the marker (prose that names it) makes no call.
      constexpr size_t kLongestName = 256;
      size_t i = skipWhitespace(text, kMistralMarker.size());
      size_t nameStart = i;
      // Walks over the name until a brace, whitespace or one of the two markers. For
      // "[TOOL_CALLS]sum[AR" it stops at the "[", since "[AR" may still become "[ARGS]", and asks
      // for any further byte.
      while (i < text.size() && text[i] != '{' && !tooltext::whitespaceLengthAt(text, i) &&
             !tooltext::startsWith(text.substr(i), kArgsMarker) &&
             !tooltext::startsWith(text.substr(i), kCallIDMarker)) {
        std::string_view rest = text.substr(i);
        if ((rest.size() < kArgsMarker.size() && tooltext::startsWith(kArgsMarker, rest)) ||
            (rest.size() < kCallIDMarker.size() && tooltext::startsWith(kCallIDMarker, rest)))
          return any;
        ++i;
      }
      // Text this long without a break is taken as no name. The count is in bytes and leaves out
      // the whitespace after the marker.
      if (i - nameStart > kLongestName) return {E::notACall};
      i = skipWhitespace(text, i);
      if (i >= text.size()) return any;
      std::string_view rest = text.substr(i);
      bool shaped = rest[0] == '{' || tooltext::startsWith(rest, kArgsMarker) ||
                    tooltext::startsWith(rest, kCallIDMarker);
      if (!shaped) {
        // The same test for a partial marker as in the loop, for one that comes after whitespace,
        // as in "sum [A".
        if ((rest.size() < kArgsMarker.size() && tooltext::startsWith(kArgsMarker, rest)) ||
            (rest.size() < kCallIDMarker.size() && tooltext::startsWith(kCallIDMarker, rest)))
          return any;
        return {E::notACall};
      }
      size_t brace = text.find('{');
      if (brace == std::string_view::npos) return {E::needMore};
      auto split = jsonScanner_.splitLeadingObject(text.substr(brace));
      if (!split) return {E::needMore};
      // The dialect has no closing marker, so the call ends with its arguments object. That is why
      // its trigger is "}".
      return {E::complete, brace + split->object.size()};
    }
  }
  return {E::needMore};
}

// Parses a candidate with the parser of its dialect. The text must begin with the marker and end
// where candidateExtent() put the end, or with the output.
std::optional<ToolCall> StandardRecoveryScanner::recoverExplicit(const std::string& text,
                                                                 ExplicitKind kind,
                                                                 bool allowMissingOuterEnd) const {
  std::optional<ToolCall> call;
  switch (kind) {
    case ExplicitKind::toolCallFrame:
      // The parser is not asked about a frame without its closing tag unless the caller allows
      // that tag to be missing.
      if (allowMissingOuterEnd || tooltext::contains(text, kToolCallClose))
        call = framedParser_.parse(text, toolsOption_);
      break;
    case ExplicitKind::gemma4:
      if (allowMissingOuterEnd || tooltext::contains(text, kGemma4Close))
        call = gemmaParser_.parse(text, toolsOption_);
      break;
    case ExplicitKind::qwenFunction:
      call = QwenXMLPayloadScanner::parseCanonical(text, toolsOption_, allowMissingOuterEnd);
      break;
    case ExplicitKind::mistral:
      // This shape has no outer end, so allowMissingOuterEnd makes no difference to it.
      call = parseMistralStyle(text, std::nullopt);
      break;
  }
  // The one check that covers the four dialects: a well-formed call to a tool outside the allowed
  // set is no call.
  if (call && !isAllowed(call->function.name)) return std::nullopt;
  return call;
}

std::optional<ToolCall> StandardRecoveryScanner::recoverDeclaredArgs(
    std::string_view text, const std::string& name) const {
  // The candidate has to begin with exactly the name that was matched, followed directly by its
  // marker.
  if (!tooltext::startsWith(text, name + std::string(kArgsMarker))) return std::nullopt;
  return parseMistralStyle(text, name);
}

// Splits the text at the first brace into a header and the arguments. In
// "[TOOL_CALLS]sum[CALL_ID]a1[ARGS]{\"x\":1}" the header gives the name "sum" and the ID "a1". The
// three markers are optional, so a bare name before an object is accepted, provided that it is
// allowed.
std::optional<ToolCall> StandardRecoveryScanner::parseMistralStyle(
    std::string_view input, const std::optional<std::string>& expectedName) const {
  std::string_view text = tooltext::trim(input);
  if (tooltext::startsWith(text, kMistralMarker))
    text = tooltext::trim(text.substr(kMistralMarker.size()));
  size_t brace = text.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  std::string_view header = tooltext::trim(text.substr(0, brace));
  std::string_view jsonText = text.substr(brace);
  // Comes off before the call ID is read; otherwise the marker would end up in the ID.
  if (tooltext::endsWith(header, kArgsMarker))
    header = tooltext::trim(header.substr(0, header.size() - kArgsMarker.size()));
  std::string name;
  std::optional<std::string> id;
  if (size_t at = header.find(kCallIDMarker); at != std::string_view::npos) {
    std::string rest = trimmed(header.substr(at + kCallIDMarker.size()));
    // A marker with nothing after it leaves the ID unset instead of empty.
    if (!rest.empty()) id = rest;
    name = trimmed(header.substr(0, at));
  } else {
    name = std::string(header);
  }
  // With an expected name the header must give exactly that one, and it has to be allowed as well.
  if (name.empty() || (expectedName && name != *expectedName) || !isAllowed(name))
    return std::nullopt;
  JSONValue arguments;
  // Model output may be broken JSON, so a parse error means no call and does not reach the stream.
  try {
    arguments = parseJSON(jsonText);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!arguments.isObject()) return std::nullopt;
  return ToolCall(ToolCall::Function(name, arguments.asObject()), id);
}

// Takes the text between the first function opener and the next ">". An empty name or one that
// contains whitespace gives no result, so stray prose is not reported as a tool.
std::optional<std::string> StandardRecoveryScanner::extractXMLFunctionName(std::string_view text) {
  size_t at = text.find(QwenXMLPayloadScanner::functionOpen);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + QwenXMLPayloadScanner::functionOpen.size();
  size_t close = text.find('>', from);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(from, close - from);
  if (name.empty()) return std::nullopt;
  for (size_t i = 0; i < name.size(); i = unicode::nextCodePoint(name, i))
    if (tooltext::whitespaceLengthAt(name, i) > 0) return std::nullopt;
  return std::string(name);
}

// Finds a name for a rejection, even in a candidate that cannot be parsed as a call. It does not
// check whether the name is allowed; rejectCandidate() does that to choose the reason.
std::optional<std::string> StandardRecoveryScanner::extractToolName(std::string_view text,
                                                                    ExplicitKind kind) const {
  switch (kind) {
    case ExplicitKind::toolCallFrame: {
      std::string_view body =
          tooltext::trim(text.substr(std::min(text.size(), kToolCallOpen.size())));
      if (tooltext::startsWith(body, "{")) {
        auto split = jsonScanner_.splitLeadingObject(body);
        // The name is read through the JSON parser, so an object that was cut off gives none.
        if (!split) return std::nullopt;
        try {
          JSONValue object = parseJSON(split->object);
          if (const JSONValue* name = object.find("name"); name && name->isString())
            return name->asString();
        } catch (const std::exception&) {
        }
        return std::nullopt;
      }
      if (tooltext::startsWith(body, QwenXMLPayloadScanner::functionOpen))
        return extractXMLFunctionName(body);
      return std::nullopt;
    }
    case ExplicitKind::gemma4: {
      size_t at = text.find("call:");
      if (at == std::string_view::npos) return std::nullopt;
      size_t brace = text.find('{', at + 5);
      if (brace == std::string_view::npos) return std::nullopt;
      // The 5 is the length of "call:". In "<|tool_call>call:sum{" the word starts at 12 and the
      // brace is at 20, which leaves 20 - 12 - 5 = 3 characters for the name.
      std::string name = trimmed(text.substr(at + 5, brace - at - 5));
      if (name.empty()) return std::nullopt;
      return name;
    }
    case ExplicitKind::qwenFunction:
      return extractXMLFunctionName(text);
    case ExplicitKind::mistral: {
      std::string_view t = tooltext::trim(text);
      if (tooltext::startsWith(t, kMistralMarker))
        t = tooltext::trim(t.substr(kMistralMarker.size()));
      size_t end = t.find(kArgsMarker);
      if (end == std::string_view::npos) end = t.find('{');
      if (end == std::string_view::npos) end = t.find(kCallIDMarker);
      if (end == std::string_view::npos) end = t.size();
      std::string name = trimmed(t.substr(0, end));
      if (name.empty()) return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

bool StandardRecoveryScanner::isDeclared(const std::string& name) const {
  // An empty tool list restricts nothing.
  if (tools_.empty()) return true;
  const JSONValue wanted(name);
  for (const auto& node : tools_) {
    const JSONValue* function = node.find("function");
    // An entry without a function object declares no name and is passed over.
    if (!function || !function->isObject()) continue;
    const JSONValue* n = function->find("name");
    if (n && n->isString() && *n == wanted) return true;
  }
  return false;
}

// Reads a whole frame whose outer tags may be missing on either side. The payload is a function
// element or a JSON object, and nothing may be left over behind the former.
std::optional<ToolCall> StandardRecoveryScanner::recoverFramedPayload(std::string_view text) const {
  std::string_view rest = tooltext::trim(text);
  if (tooltext::startsWith(rest, kToolCallOpen))
    rest = tooltext::trim(rest.substr(kToolCallOpen.size()));
  if (tooltext::endsWith(rest, kToolCallClose))
    rest = tooltext::trim(rest.substr(0, rest.size() - kToolCallClose.size()));
  // A closing tag that is still inside means more than one frame or stray markup, and no single
  // call can be chosen from that.
  if (tooltext::contains(rest, kToolCallClose)) return std::nullopt;
  std::optional<ToolCall> call;
  if (tooltext::startsWith(rest, QwenXMLPayloadScanner::functionOpen)) {
    auto scan = QwenXMLPayloadScanner::scan(rest, false);
    if (scan.kind != QwenXMLPayloadScanner::ScanResult::Kind::complete ||
        !tooltext::isBlank(rest.substr(scan.payload.end)))
      return std::nullopt;
    call = scan.payload.toolCall(toolsOption_);
  } else if (tooltext::startsWith(rest, "{")) {
    call = JSONToolCallParser::parseToolCall(rest);
    // Accepts an object wrapped in one extra pair of braces. For {{"name":"sum","arguments":{}}}
    // the split starts at the second brace, gives the inner object, and leaves a single "}" behind
    // it. Any other remainder is refused.
    if (!call && tooltext::startsWith(rest, "{{")) {
      auto split = jsonScanner_.splitLeadingObject(rest.substr(1));
      if (split && tooltext::trim(split->trailing) == "}")
        call = JSONToolCallParser::parseToolCall(split->object);
    }
  } else {
    return std::nullopt;
  }
  // This checks the tool list; the caller checks the allowed names as well.
  if (!call || !isDeclared(call->function.name)) return std::nullopt;
  return call;
}

// Tries a finished payload against the dialects whose marker it contains, in table order. The
// markers may stand anywhere in it, and a dialect that gives no allowed call does not stop the
// next one from being tried.
std::optional<ToolCall> StandardRecoveryScanner::recoverCompletePayload(const std::string& payload,
                                                                        bool atEOS) {
  if (policy_ == ToolCallRecoveryPolicy::disabled) return std::nullopt;
  const bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
  for (const auto& marker : kExplicitMarkers) {
    if (!tooltext::contains(payload, marker.text)) continue;
    std::optional<ToolCall> call;
    switch (marker.kind) {
      case ExplicitKind::toolCallFrame:
        // Under the permissive policy the closing tag may be missing, as in finish().
        if (permissive || tooltext::contains(payload, kToolCallClose))
          call = recoverFramedPayload(payload);
        break;
      case ExplicitKind::gemma4:
        if (permissive || tooltext::contains(payload, kGemma4Close))
          call = gemmaParser_.parse(payload, toolsOption_);
        break;
      case ExplicitKind::qwenFunction: {
        auto scan = QwenXMLPayloadScanner::scan(payload, permissive);
        // Text after the function element rules the payload out, since it would be lost without
        // notice.
        if (scan.kind == QwenXMLPayloadScanner::ScanResult::Kind::complete &&
            tooltext::isBlank(std::string_view(payload).substr(scan.payload.end)))
          call = scan.payload.toolCall(toolsOption_);
        break;
      }
      case ExplicitKind::mistral:
        call = parseMistralStyle(payload, std::nullopt);
        break;
    }
    // Only a call that is returned leaves an event, so failed attempts do not show up in
    // takeEvents().
    if (call && isAllowed(call->function.name)) {
      appendEvent(*call, dialectOf(marker.kind), ToolCallRecoveryEvent::Repair::alternateDialect,
                  atEOS);
      return call;
    }
  }
  return std::nullopt;
}

// Reads the calls from text that is complete because the output ended. Several calls are possible
// when each begins with "[TOOL_CALLS]"; text without that marker is treated as one payload.
std::vector<ToolCall> StandardRecoveryScanner::recoverEOSPayloads(const std::string& text) {
  std::vector<ToolCall> calls;
  if (policy_ == ToolCallRecoveryPolicy::disabled) return calls;
  size_t first = text.find(kMistralMarker);
  if (first == std::string::npos) {
    if (auto call = recoverCompletePayload(text, true)) calls.push_back(std::move(*call));
    return calls;
  }
  // Cuts the text at the markers and leaves out what stands before the first.
  // "[TOOL_CALLS]a[ARGS]{}[TOOL_CALLS]b[ARGS]{}" gives the parts "a[ARGS]{}" and "b[ARGS]{}", and
  // so two calls if both names are allowed.
  for (size_t from = first + kMistralMarker.size(); from <= text.size();) {
    size_t next = text.find(kMistralMarker, from);
    std::string part =
        text.substr(from, next == std::string::npos ? std::string::npos : next - from);
    if (!tooltext::isBlank(part)) {
      // A part that makes no call is left out, and the parts after it are still read.
      if (auto call = parseMistralStyle(std::string(kMistralMarker) + part, std::nullopt)) {
        appendEvent(*call, Dialect::mistral, ToolCallRecoveryEvent::Repair::alternateDialect, true);
        calls.push_back(std::move(*call));
      }
    }
    if (next == std::string::npos) break;
    from = next + kMistralMarker.size();
  }
  return calls;
}

}  // namespace

std::unique_ptr<TextToolCallRecoveryScanner> TextToolCallRecoveryScanner::make(
    ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
    const std::optional<ToolSpecList>& tools,
    const std::optional<std::set<std::string>>& allowedToolNames, size_t maximumBufferedByteCount) {
  // Without tools or allowed names there is nothing to recover, so the caller gets a null pointer
  // and must check for it. A tool list that is present but empty is accepted as long as some name
  // is allowed.
  if (!tools || !allowedToolNames || allowedToolNames->empty()) return nullptr;
  return std::make_unique<StandardRecoveryScanner>(primaryFormat, policy, *tools, *allowedToolNames,
                                                   maximumBufferedByteCount);
}

}  // namespace corlith
