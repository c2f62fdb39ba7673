// Cuts a generation written in the Harmony message protocol into headers, payload tokens and
// closed frames. It works on token ids and does not interpret payloads.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith {

enum class HarmonyChannel { analysis, commentary, final, other };
std::string_view rawValue(HarmonyChannel channel);
std::optional<HarmonyChannel> harmonyChannelFromRawValue(std::string_view raw);

// How a frame ended: "<|end|>", "<|call|>", "<|return|>", or cut off by anything else.
enum class HarmonyTerminator { end, call, return_, incomplete };

struct HarmonyHeader {
  HarmonyChannel channel = HarmonyChannel::final;
  std::optional<std::string> rawChannel;  // only for `other`
  std::optional<std::string> recipient;
  std::optional<std::string> constrain;
  bool operator==(const HarmonyHeader&) const = default;
};

struct HarmonyFrame {
  HarmonyHeader header;
  std::vector<int> payloadTokenIds;
  HarmonyTerminator terminator = HarmonyTerminator::incomplete;
  bool operator==(const HarmonyFrame&) const = default;
};

struct HarmonyParseStep {
  enum class Kind { payload, closed, consumed };
  Kind kind = Kind::consumed;
  HarmonyHeader header;  // payload
  int token = 0;         // payload
  HarmonyFrame frame;    // closed

  static HarmonyParseStep payload(HarmonyHeader h, int token) {
    return {Kind::payload, std::move(h), token, {}};
  }
  static HarmonyParseStep closed(HarmonyFrame f) { return {Kind::closed, {}, 0, std::move(f)}; }
  static HarmonyParseStep consumed() { return {}; }
  bool operator==(const HarmonyParseStep&) const = default;
};

class HarmonyFrameParser {
 public:
  struct ControlTokens {
    int start, channel, message, end, call, return_, constrain;
    std::set<int> all() const { return {start, channel, message, end, call, return_, constrain}; }
  };
  struct HeaderState {
    std::vector<int> tokens;  // the opening token included
  };
  struct BodyState {
    HarmonyHeader header;
    std::vector<int> payload;
  };
  struct IdleState {};
  using State = std::variant<HeaderState, BodyState, IdleState>;

  // None when a control token cannot be resolved or two share an id.
  static std::optional<HarmonyFrameParser> make(std::shared_ptr<const Tokenizer> tokenizer);
  static std::optional<std::set<int>> stopTokenIDs(std::shared_ptr<const Tokenizer> tokenizer);
  static std::optional<int> callTokenID(std::shared_ptr<const Tokenizer> tokenizer);

  const ControlTokens& controls() const { return controls_; }
  const State& state() const { return state_; }
  std::set<int> semanticStopTokenIDs() const { return {controls_.call, controls_.return_}; }
  bool isInsideReasoning() const;

  std::vector<HarmonyParseStep> push(int token);
  std::vector<HarmonyParseStep> finish();

  static HarmonyHeader parseHeader(std::string_view text);
  static std::optional<std::string> recipient(std::string_view text);

 private:
  HarmonyFrameParser(std::shared_ptr<const Tokenizer> tokenizer, ControlTokens controls)
      : tokenizer_(std::move(tokenizer)), controls_(controls) {}

  std::shared_ptr<const Tokenizer> tokenizer_;
  ControlTokens controls_;
  State state_ = IdleState{};
};

}  // namespace corlith
