// Running a token-stream decoder over a token sequence and summarising what it emitted.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "runtime/tools/token_stream_decoder.h"

namespace corlith::testing {

struct DecoderRun {
  std::vector<TokenStreamEvent> events;
  std::vector<bool> pushResults;
  bool finishResult = true;

  // One line per event, consecutive text of one kind merged (so that runs over different
  // tokenizations of one text compare equal); tool calls without their random ids.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    std::string lastKind;
    for (const auto& e : events) {
      std::string kind, text;
      switch (e.kind) {
        case TokenStreamEvent::Kind::reasoning:
          kind = "reasoning";
          text = e.text;
          break;
        case TokenStreamEvent::Kind::response:
          kind = "response";
          text = e.text;
          break;
        case TokenStreamEvent::Kind::protocolError:
          kind = "error";
          text = e.text;
          break;
        case TokenStreamEvent::Kind::stop:
          kind = "stop";
          break;
        case TokenStreamEvent::Kind::toolCall: {
          JSONWriteOptions o;
          o.sortKeys = true;
          kind = "call";
          text =
              e.toolCall->function.name + writeJSON(JSONValue(e.toolCall->function.arguments), o);
          break;
        }
        case TokenStreamEvent::Kind::rejectedToolCall:
          kind = "rejected";
          text = std::string(RejectedToolCall::rawValue(e.rejection->reason())) + ":" +
                 e.rejection->toolName().value_or("-");
          break;
      }
      bool mergeable = kind == "reasoning" || kind == "response";
      if (mergeable && kind == lastKind) {
        out.back() += text;
      } else {
        out.push_back(kind + (text.empty() && !mergeable ? "" : ":" + text));
      }
      lastKind = kind;
    }
    return out;
  }
};

// Pushes every token (stopping when a push says so), then finishes.
inline DecoderRun run(TokenStreamDecoder& decoder, const std::vector<int>& tokens,
                      int refuseAt = -1) {
  DecoderRun r;
  int seen = 0;
  TokenStreamEmit emit = [&](const TokenStreamEvent& e) {
    r.events.push_back(e);
    return seen++ != refuseAt;
  };
  for (int t : tokens) {
    bool more = decoder.push(t, emit);
    r.pushResults.push_back(more);
    if (!more) break;
  }
  r.finishResult = decoder.finish(emit);
  return r;
}

inline bool isProtocolCallID(const std::optional<std::string>& id) {
  static const std::regex pattern("call_[0-9a-f]{32}");
  return id && std::regex_match(*id, pattern);
}

}  // namespace corlith::testing
