// The channel a custom model's executor writes one response into: text, reasoning text, tool
// calls, token usage and metadata, each event addressed to a transcript entry by its id.
// `send` returns once the framework has taken the event, so events arrive in the order sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/json/json_value.h"

namespace corlith::fm::custom {

class LanguageModelExecutorGenerationChannel {
 public:
  struct Usage {
    struct Input {
      int64_t totalTokenCount = 0;
      int64_t cachedTokenCount = 0;
      bool operator==(const Input&) const = default;
    };
    struct Output {
      int64_t totalTokenCount = 0;
      int64_t reasoningTokenCount = 0;
      bool operator==(const Output&) const = default;
    };
  };

  // Values the framework can turn into generated content (strings and Booleans here), by key;
  // keys keep the order given.
  using Metadata = JSONObject;

  struct Response {
    struct AppendText {
      std::string text;
      std::optional<std::string> segmentID;
      int64_t tokenCount = 0;
    };
    struct UpdateUsage {
      Usage::Input input;
      Usage::Output output;
      Metadata metadata;
    };
    struct UpdateMetadata {
      Metadata metadata;
    };
    using Action = std::variant<AppendText, UpdateUsage, UpdateMetadata>;

    static Action appendText(std::string text, std::optional<std::string> segmentID,
                             int64_t tokenCount) {
      return AppendText{std::move(text), std::move(segmentID), tokenCount};
    }
    static Action updateUsage(Usage::Input input, Usage::Output output, Metadata metadata = {}) {
      return UpdateUsage{input, output, std::move(metadata)};
    }
    static Action updateMetadata(Metadata metadata) { return UpdateMetadata{std::move(metadata)}; }
  };

  struct Reasoning {
    struct AppendText {
      std::string text;
      std::optional<std::string> segmentID;
      int64_t tokenCount = 0;
    };
    using Action = std::variant<AppendText>;

    static Action appendText(std::string text, std::optional<std::string> segmentID,
                             int64_t tokenCount) {
      return AppendText{std::move(text), std::move(segmentID), tokenCount};
    }
  };

  struct ToolCalls {
    struct ToolCall {
      struct AppendArguments {
        std::string text;
        int64_t tokenCount = 0;
      };
      using Action = std::variant<AppendArguments>;
      static Action appendArguments(std::string text, int64_t tokenCount) {
        return AppendArguments{std::move(text), tokenCount};
      }
    };
    // A call's part: the call's id and tool name, and what to add to it.
    struct CallAction {
      std::string id;
      std::string name;
      ToolCall::Action action;
    };
    using Action = std::variant<CallAction>;

    static Action toolCall(std::string id, std::string name, ToolCall::Action action) {
      return CallAction{std::move(id), std::move(name), std::move(action)};
    }
  };

  struct Event {
    enum class Kind { response, reasoning, toolCalls };
    Kind kind;
    std::string entryID;
    std::variant<Response::Action, Reasoning::Action, ToolCalls::Action> action;

    static Event response(std::string entryID, Response::Action action) {
      return {Kind::response, std::move(entryID), std::move(action)};
    }
    static Event reasoning(std::string entryID, Reasoning::Action action) {
      return {Kind::reasoning, std::move(entryID), std::move(action)};
    }
    static Event toolCalls(std::string entryID, ToolCalls::Action action) {
      return {Kind::toolCalls, std::move(entryID), std::move(action)};
    }

    // One JSON object: {"event": "response" | "reasoning" | "toolCalls", "entryID", "action",
    // then the action's fields}.
    JSONValue describe() const;
  };

  virtual ~LanguageModelExecutorGenerationChannel() = default;
  // Returns once the event was taken; never fails.
  virtual void send(Event event) = 0;
};

}  // namespace corlith::fm::custom
