// Cuts a generation written in the Velmora frame protocol ("<|start|>" header "<|message|>"
// payload "<|eom|>" or "<|eot|>") into frames, and reports violations as messages.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith {

struct VelmoraRecipient {
  enum class Kind { tool, reasoning, user, unknown };
  Kind kind = Kind::user;
  std::string name;  // tool

  static VelmoraRecipient tool(std::string name) { return {Kind::tool, std::move(name)}; }
  static VelmoraRecipient reasoning() { return {Kind::reasoning, {}}; }
  static VelmoraRecipient user() { return {Kind::user, {}}; }
  static VelmoraRecipient unknown() { return {Kind::unknown, {}}; }
  // "reasoning", "user", "unknown-recipient", "tool <name>".
  std::string description() const;
  bool operator==(const VelmoraRecipient&) const = default;
};

struct VelmoraHeader {
  VelmoraRecipient recipient;
  bool operator==(const VelmoraHeader&) const = default;
};

struct VelmoraParseStep {
  enum class Kind { opened, payload, closed, error, consumed };
  Kind kind = Kind::consumed;
  VelmoraHeader header;     // opened, payload, closed
  int token = 0;            // payload
  std::vector<int> tokens;  // closed: the tool frame's payload
  std::string message;      // error

  static VelmoraParseStep opened(VelmoraHeader h) {
    return {Kind::opened, std::move(h), 0, {}, {}};
  }
  static VelmoraParseStep payload(VelmoraHeader h, int token) {
    return {Kind::payload, std::move(h), token, {}, {}};
  }
  static VelmoraParseStep closed(VelmoraHeader h, std::vector<int> ts) {
    return {Kind::closed, std::move(h), 0, std::move(ts), {}};
  }
  static VelmoraParseStep error(std::string message) {
    return {Kind::error, {}, 0, {}, std::move(message)};
  }
  static VelmoraParseStep consumed() { return {}; }
  bool operator==(const VelmoraParseStep&) const = default;
};

class VelmoraFrameParser {
 public:
  struct Controls {
    int start, message, eom, eot;
    std::set<int> all() const { return {start, message, eom, eot}; }
  };
  struct HeaderState {
    std::vector<int> tokens;
    bool primed = false;  // "assistant" is taken as already written
  };
  struct PayloadState {
    VelmoraHeader header;
    std::vector<int> tokens;  // kept for tool frames only
  };
  struct BetweenFramesState {
    bool reportedUnexpectedToken = false;
  };
  using State = std::variant<HeaderState, PayloadState, BetweenFramesState>;

  static constexpr int maximumHeaderTokens = 64;

  // None when one of the four control tokens is unknown or two share an id.
  static std::optional<VelmoraFrameParser> make(std::shared_ptr<const Tokenizer> tokenizer);

  const Controls& controls() const { return controls_; }
  const State& state() const { return state_; }

  VelmoraParseStep push(int token);
  std::optional<VelmoraParseStep> finish();

  std::optional<VelmoraHeader> parseHeader(const std::vector<int>& tokens, bool primed) const;

 private:
  VelmoraFrameParser(std::shared_ptr<const Tokenizer> tokenizer, Controls controls)
      : tokenizer_(std::move(tokenizer)), controls_(controls) {}
  std::string decode(const std::vector<int>& tokens) const {
    return tokenizer_->decode(tokens, false);
  }

  std::shared_ptr<const Tokenizer> tokenizer_;
  Controls controls_;
  // The first header of a generation needs no "<|start|>".
  State state_ = HeaderState{{}, true};
};

}  // namespace corlith
