/*
 * Runs a state machine over token ids: idle, collecting a header, or inside a body. make resolves
 * the control tokens first, then push takes one token at a time and returns what it led to, and
 * finish closes a body still open at the end. Header tokens are decoded together when the message
 * token arrives, and parseHeader reads channel, recipient and constraint from that text. Payload
 * tokens are both reported one by one and gathered for the closed frame.
 */
#include "runtime/tools/parsers/harmony_frame_parser.h"

#include "platform/unicode/unicode.h"
#include "runtime/tools/parsers/token_protocol_support.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::string_view rawValue(HarmonyChannel channel) {
  switch (channel) {
    case HarmonyChannel::analysis:
      return "analysis";
    case HarmonyChannel::commentary:
      return "commentary";
    case HarmonyChannel::final:
      return "final";
    case HarmonyChannel::other:
      return "other";
  }
  return "other";
}

std::optional<HarmonyChannel> harmonyChannelFromRawValue(std::string_view raw) {
  for (HarmonyChannel c : {HarmonyChannel::analysis, HarmonyChannel::commentary,
                           HarmonyChannel::final, HarmonyChannel::other})
    if (raw == rawValue(c)) return c;
  return std::nullopt;
}

namespace {

constexpr std::string_view kChannelMarker = "<|channel|>";
constexpr std::string_view kConstrainMarker = "<|constrain|>";

// A control token's id: what the vocabulary says, else an encoding to exactly one id; never
// the unknown-token id.
std::optional<int> resolveControl(const Tokenizer& tokenizer, const std::string& text) {
  std::optional<int> unknown = tokenizer.unknownTokenId();
  std::optional<int> id = tokenizer.convertTokenToId(text);
  if (!id) {
    std::vector<int> ids = tokenizer.encode(text, false);
    if (ids.size() != 1) return std::nullopt;
    id = ids[0];
  }
  // A tokenizer may answer an unlisted text with its unknown id, which would make ordinary unknown
  // tokens act as control tokens.
  if (unknown && *id == *unknown) return std::nullopt;
  return id;
}

std::optional<std::string> firstPiece(std::string_view text, std::string_view delimiters) {
  auto pieces = tokenprotocol::splitPieces(text, delimiters);
  if (pieces.empty()) return std::nullopt;
  // Copied because the header outlives the decoded text that the view points into.
  return std::string(pieces.front());
}

std::optional<std::string> constraint(std::string_view text) {
  size_t at = text.find(kConstrainMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return firstPiece(tooltext::trim(text.substr(at + kConstrainMarker.size())), "<");
}

}  // namespace

std::optional<HarmonyFrameParser> HarmonyFrameParser::make(
    std::shared_ptr<const Tokenizer> tokenizer) {
  if (!tokenizer) return std::nullopt;
  // The order must match the fields of ControlTokens, which is filled by position below.
  const char* texts[] = {"<|start|>", "<|channel|>", "<|message|>",  "<|end|>",
                         "<|call|>",  "<|return|>",  "<|constrain|>"};
  int ids[7];
  std::set<int> distinct;
  for (int i = 0; i < 7; ++i) {
    std::optional<int> id = resolveControl(*tokenizer, texts[i]);
    if (!id) return std::nullopt;
    ids[i] = *id;
    distinct.insert(*id);
  }
  // push tells control tokens apart by id alone, so a shared id would make one of them
  // unreachable.
  if (distinct.size() != 7) return std::nullopt;
  ControlTokens controls{ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], ids[6]};
  return HarmonyFrameParser(std::move(tokenizer), controls);
}

std::optional<std::set<int>> HarmonyFrameParser::stopTokenIDs(
    std::shared_ptr<const Tokenizer> tokenizer) {
  auto parser = make(std::move(tokenizer));
  if (!parser) return std::nullopt;
  // These are the call and return ids. The end token is not among them, since another frame may
  // follow it.
  return parser->semanticStopTokenIDs();
}

std::optional<int> HarmonyFrameParser::callTokenID(std::shared_ptr<const Tokenizer> tokenizer) {
  auto parser = make(std::move(tokenizer));
  if (!parser) return std::nullopt;
  return parser->controls().call;
}

// False while an analysis header is still being collected, because the channel is known only once
// the body starts.
bool HarmonyFrameParser::isInsideReasoning() const {
  const auto* body = std::get_if<BodyState>(&state_);
  return body && body->header.channel == HarmonyChannel::analysis;
}

std::vector<HarmonyParseStep> HarmonyFrameParser::push(int token) {
  const ControlTokens& c = controls_;
  // A header may open with the channel token directly, without a start token.
  const bool opens = token == c.start || token == c.channel;
  const bool control = opens || token == c.message || token == c.end || token == c.call ||
                       token == c.return_ || token == c.constrain;

  if (std::holds_alternative<IdleState>(state_)) {
    if (opens) {
      state_ = HeaderState{{token}};
      return {HarmonyParseStep::consumed()};
    }
    // With no frame open, the other control tokens have nothing to close and are swallowed.
    if (control) return {HarmonyParseStep::consumed()};
    // Text without any header is read as the answer.
    HarmonyHeader h0;
    // The default header has channel `final`. This first token is part of the text, so it goes
    // into the payload as well as into the step.
    state_ = BodyState{h0, {token}};
    return {HarmonyParseStep::payload(h0, token)};
  }

  if (auto* header = std::get_if<HeaderState>(&state_)) {
    if (token == c.message) {
      // Parsed into a local first: assigning state_ destroys the HeaderState that `header` points
      // into.
      HarmonyHeader parsed = parseHeader(tokenizer_->decode(header->tokens, false));
      state_ = BodyState{std::move(parsed), {}};
      return {HarmonyParseStep::consumed()};
    }
    // A header that ends before its message token has no body, so no closed frame is reported.
    if (token == c.end || token == c.call || token == c.return_) {
      state_ = IdleState{};
      return {HarmonyParseStep::consumed()};
    }
    // A channel token after a start token lands here too; parseHeader needs its marker in the
    // decoded text.
    header->tokens.push_back(token);
    return {HarmonyParseStep::consumed()};
  }

  auto& body = std::get<BodyState>(state_);
  // Moves the header and payload out of the body, so state_ must be replaced right after each use.
  auto close = [&](HarmonyTerminator t) {
    HarmonyFrame frame{std::move(body.header), std::move(body.payload), t};
    return HarmonyParseStep::closed(std::move(frame));
  };
  // A message token inside a body also cuts the frame off, as incomplete, and leaves the parser
  // idle.
  if (token == c.end || token == c.call || token == c.return_ || token == c.message) {
    HarmonyTerminator t = token == c.end       ? HarmonyTerminator::end
                          : token == c.call    ? HarmonyTerminator::call
                          : token == c.return_ ? HarmonyTerminator::return_
                                               : HarmonyTerminator::incomplete;
    HarmonyParseStep step = close(t);
    state_ = IdleState{};
    return {std::move(step)};
  }
  if (opens) {
    HarmonyParseStep step = close(HarmonyTerminator::incomplete);
    state_ = HeaderState{{token}};
    // One token gives two steps here: the old frame closes, and the token itself opens the next
    // header.
    return {std::move(step), HarmonyParseStep::consumed()};
  }
  body.payload.push_back(token);
  return {HarmonyParseStep::payload(body.header, token)};
}

// A header still being collected is dropped without a step. The parser ends up idle, so a second
// call returns nothing.
std::vector<HarmonyParseStep> HarmonyFrameParser::finish() {
  std::vector<HarmonyParseStep> steps;
  if (auto* body = std::get_if<BodyState>(&state_))
    steps.push_back(HarmonyParseStep::closed(HarmonyFrame{
        std::move(body->header), std::move(body->payload), HarmonyTerminator::incomplete}));
  state_ = IdleState{};
  return steps;
}

HarmonyHeader HarmonyFrameParser::parseHeader(std::string_view rawText) {
  std::string_view text = tooltext::trim(rawText);
  std::string_view before = text, after;
  // For "<|start|>assistant to=functions.f<|channel|>commentary <|constrain|>json" the split falls
  // at the last channel marker: the channel and constraint come from `after`, the recipient from
  // `before`. Without a marker the whole text is `before`.
  size_t at = text.rfind(kChannelMarker);
  if (at != std::string_view::npos) {
    before = text.substr(0, at);
    after = text.substr(at + kChannelMarker.size());
  }

  HarmonyHeader header;
  std::optional<std::string> word = firstPiece(after, "<");
  if (!word) {
    header.channel = HarmonyChannel::other;
  } else if (auto channel = harmonyChannelFromRawValue(*word);
             channel && *channel != HarmonyChannel::other) {
    header.channel = *channel;
  } else {
    header.channel = HarmonyChannel::other;
    header.rawChannel = *word;
  }
  // What follows the channel marker wins; the part before it is only the fallback.
  header.recipient = recipient(after);
  if (!header.recipient) header.recipient = recipient(before);
  header.constrain = constraint(after);
  if (!header.constrain) header.constrain = constraint(before);
  return header;
}

std::optional<std::string> HarmonyFrameParser::recipient(std::string_view text) {
  size_t from = 0;
  while (true) {
    size_t at = text.find("to=", from);
    if (at == std::string_view::npos) return std::nullopt;
    bool counts = at == 0;
    if (!counts) {
      // The character before must be white space; step back to its first byte.
      size_t back = unicode::codePointStart(text, at - 1);
      // The white space must reach exactly up to "to=", which may take several bytes. In "goto=x"
      // the match at 2 follows an "o", so the search resumes at 5.
      counts = tooltext::whitespaceLengthAt(text, back) == at - back;
    }
    if (!counts) {
      from = at + 3;
      continue;
    }
    std::string_view rest = text.substr(at + 3);
    // Keeps the constraint out of the recipient when nothing stands between "to=" and the marker.
    size_t cut = rest.find(kConstrainMarker);
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    return firstPiece(tooltext::trim(rest), "<>");
  }
}

}  // namespace corlith
