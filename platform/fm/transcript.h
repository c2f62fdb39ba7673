// A session's transcript: the ordered entries of a conversation as the framework keeps them.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fm/generated_content.h"
#include "platform/fm/generation_options.h"
#include "platform/fm/generation_schema.h"
#include "platform/fm/tool.h"

namespace corlith::fm {

// Holds one conversation as a flat list in which each entry is exactly one of the five kinds in
// Entry. The kinds are plain records that own their strings and segments, so a transcript can be
// copied or kept on its own. A tool's use is spread over two kinds: ToolCalls carries the requests
// with their arguments, and ToolOutput carries the text that came back.
struct Transcript {
  struct TextSegment {
    std::string id;
    std::string content;
  };
  // Only text segments are used.
  using Segment = TextSegment;

  struct ToolDefinition {
    // Takes what it needs from the tool at construction and keeps no reference to it, so the
    // definition can outlive the tool.
    explicit ToolDefinition(const Tool& tool)
        : name(tool.name()), description(tool.description()), parameters(tool.parameters()) {}
    std::string name;
    std::string description;
    GenerationSchema parameters;
  };

  struct Instructions {
    std::string id;
    std::vector<Segment> segments;
    std::vector<ToolDefinition> toolDefinitions;
  };
  struct ResponseFormat {
    GenerationSchema schema;
  };
  struct Prompt {
    std::string id;
    std::vector<Segment> segments;
    GenerationOptions options;
    // None means that the prompt carries no schema for its answer.
    std::optional<ResponseFormat> responseFormat;
  };
  struct Response {
    std::string id;
    std::vector<std::string> assetIDs;
    std::vector<Segment> segments;
  };
  struct ToolCall {
    std::string id;
    std::string toolName;
    GeneratedContent arguments;
  };
  // One entry can group several calls, each with its own id next to the id of the group.
  struct ToolCalls {
    std::string id;
    std::vector<ToolCall> calls;
  };
  struct ToolOutput {
    std::string id;
    std::string toolName;
    std::vector<Segment> segments;
  };

  using Entry = std::variant<Instructions, Prompt, Response, ToolCalls, ToolOutput>;

  Transcript() = default;
  explicit Transcript(std::vector<Entry> entries) : entries(std::move(entries)) {}

  std::vector<Entry> entries;

  // A description of the entries as a JSON array (for logs and inspection).
  JSONValue describe() const;
  static JSONValue describe(const Entry& entry);
  static JSONValue describe(const GenerationOptions& options);
};

}  // namespace corlith::fm
