/*
 * Turns generated tokens, pushed one at a time, into frames: a header up to <|message|>, then a
 * payload up to <|eom|> or <|eot|>. One variant holds the current state (header, payload or
 * between frames), and each push returns a step that tells the caller what the token did. The
 * header is decoded as text only once it is complete, to find the recipient. Call finish after the
 * last token, since it reports a frame left open and resets the state.
 */
#include "runtime/tools/parsers/velmora_frame_parser.h"

#include <set>

#include "runtime/tools/parsers/token_protocol_support.h"
#include "runtime/tools/tool_text.h"

namespace corlith {

std::string VelmoraRecipient::description() const {
  switch (kind) {
    case Kind::tool:
      return "tool " + name;
    case Kind::reasoning:
      return "reasoning";
    case Kind::user:
      return "user";
    case Kind::unknown:
      return "unknown-recipient";
  }
  return "unknown-recipient";
}

std::optional<VelmoraFrameParser> VelmoraFrameParser::make(
    std::shared_ptr<const Tokenizer> tokenizer) {
  if (!tokenizer) return std::nullopt;
  int ids[4];
  std::set<int> distinct;
  const char* texts[] = {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"};
  for (int i = 0; i < 4; ++i) {
    std::optional<int> id = tokenizer->convertTokenToId(texts[i]);
    if (!id) return std::nullopt;
    ids[i] = *id;
    distinct.insert(*id);
  }
  // push tells the control tokens apart by id alone, so a tokenizer that gives two of them the
  // same id cannot be used.
  if (distinct.size() != 4) return std::nullopt;
  return VelmoraFrameParser(std::move(tokenizer), Controls{ids[0], ids[1], ids[2], ids[3]});
}

VelmoraParseStep VelmoraFrameParser::push(int token) {
  const Controls& c = controls_;
  // Tested before the state, because <|start|> opens a new header from anywhere. An interrupted
  // frame is reported, yet the new one is still read; a second <|start|> right after the first is
  // no error.
  if (token == c.start) {
    VelmoraParseStep step = VelmoraParseStep::consumed();
    if (const auto* payload = std::get_if<PayloadState>(&state_))
      step = VelmoraParseStep::error("Velmora " + payload->header.recipient.description() +
                                     " frame was interrupted by <|start|>");
    else if (const auto* header = std::get_if<HeaderState>(&state_);
             header && !header->tokens.empty())
      step = VelmoraParseStep::error("Velmora frame header was interrupted by <|start|>: " +
                                     decode(header->tokens));
    // Not primed: after a real <|start|> the header tokens must spell "assistant" themselves.
    state_ = HeaderState{{}, false};
    return step;
  }

  if (auto* header = std::get_if<HeaderState>(&state_)) {
    if (token == c.message) {
      std::optional<VelmoraHeader> parsed = parseHeader(header->tokens, header->primed);
      if (!parsed) {
        // Decoded before the state changes, because `header` points into `state_` and the
        // assignment destroys what it points to.
        std::string text = decode(header->tokens);
        state_ = BetweenFramesState{};
        return VelmoraParseStep::error("Invalid Velmora frame header: " + text);
      }
      // The state takes a copy first; only then may the header be moved into the returned step.
      state_ = PayloadState{*parsed, {}};
      return VelmoraParseStep::opened(std::move(*parsed));
    }
    if (token == c.eom || token == c.eot) {
      state_ = BetweenFramesState{};
      return VelmoraParseStep::error("Velmora frame header ended before <|message|>");
    }
    // The bound keeps a header that never reaches <|message|> from growing without end; the token
    // that exceeds it is dropped along with the header.
    if (header->tokens.size() < static_cast<size_t>(maximumHeaderTokens)) {
      header->tokens.push_back(token);
      return VelmoraParseStep::consumed();
    }
    state_ = BetweenFramesState{};
    return VelmoraParseStep::error("Velmora frame header exceeded " +
                                   std::to_string(maximumHeaderTokens) + " tokens");
  }

  if (auto* payload = std::get_if<PayloadState>(&state_)) {
    if (token == c.eom || token == c.eot) {
      // Built before the reset, as it moves the header and tokens out of the state that the reset
      // replaces.
      VelmoraParseStep step =
          VelmoraParseStep::closed(std::move(payload->header), std::move(payload->tokens));
      state_ = BetweenFramesState{};
      return step;
    }
    // Only tool payloads are gathered for the closing step. For other recipients that step carries
    // no tokens, so a caller has to take them from the payload steps as they come.
    if (payload->header.recipient.kind == VelmoraRecipient::Kind::tool)
      payload->tokens.push_back(token);
    return VelmoraParseStep::payload(payload->header, token);
  }

  auto& between = std::get<BetweenFramesState>(state_);
  if (between.reportedUnexpectedToken) return VelmoraParseStep::consumed();
  // One error per gap: later stray tokens, <|eom|> and <|eot|> among them, are consumed silently
  // until the next <|start|>.
  between.reportedUnexpectedToken = true;
  return VelmoraParseStep::error("Unexpected token between Velmora frames: " + decode({token}));
}

std::optional<VelmoraParseStep> VelmoraFrameParser::finish() {
  std::optional<VelmoraParseStep> step;
  if (const auto* payload = std::get_if<PayloadState>(&state_))
    step = VelmoraParseStep::error("Incomplete Velmora " + payload->header.recipient.description() +
                                   " frame at generation end");
  else if (const auto* header = std::get_if<HeaderState>(&state_);
           header && !header->tokens.empty())
    step = VelmoraParseStep::error("Incomplete Velmora frame header at generation end: " +
                                   decode(header->tokens));
  state_ = BetweenFramesState{};
  return step;
}

std::optional<VelmoraHeader> VelmoraFrameParser::parseHeader(const std::vector<int>& tokens,
                                                             bool primed) const {
  std::string text = decode(tokens);
  // Joined without a space, so a primed " to=get_time" reads "assistant to=get_time" and names the
  // tool get_time, while a primed "x to=self" starts with "assistantx" and is refused.
  if (primed) text = "assistant" + text;
  auto pieces = tokenprotocol::splitPieces(text);
  if (pieces.empty() || pieces.front() != "assistant") return std::nullopt;
  // The first piece that starts with "to=" decides and other pieces are ignored; with no such
  // piece the frame goes to the user.
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (!tooltext::startsWith(pieces[i], "to=")) continue;
    std::string_view rest = pieces[i].substr(3);
    if (rest == "self") return VelmoraHeader{VelmoraRecipient::reasoning()};
    if (rest == "user") return VelmoraHeader{VelmoraRecipient::user()};
    if (rest.empty()) return VelmoraHeader{VelmoraRecipient::unknown()};
    return VelmoraHeader{VelmoraRecipient::tool(std::string(rest))};
  }
  return VelmoraHeader{VelmoraRecipient::user()};
}

}  // namespace corlith
