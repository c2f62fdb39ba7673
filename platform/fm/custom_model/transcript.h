// A conversation as the framework hands it to a custom model: ordered entries made of segments.
// Entry, segment and attachment kinds a newer framework may add are stood for by the "other"
// kinds, so that code which must refuse or skip them can be exercised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fm/custom_model/generation_options.h"
#include "platform/fm/custom_model/generation_schema.h"
#include "platform/fm/generated_content.h"
#include "platform/fm/transcript.h"

namespace corlith::fm::custom {

using fm::GeneratedContent;

// The platform image: an RGBA bitmap, 8 bits per channel, rows of width * 4 bytes.
struct Image {
  int width = 0;
  int height = 0;
  std::shared_ptr<const std::vector<uint8_t>> rgba;
};

// How an image's stored pixels are to be turned for display (the EXIF orientation values 1-8).
enum class ImageOrientation : uint8_t {
  up = 1,
  upMirrored = 2,
  down = 3,
  downMirrored = 4,
  leftMirrored = 5,
  right = 6,
  rightMirrored = 7,
  left = 8,
};

struct Transcript {
  // --- segments ---------------------------------------------------------------------------
  struct TextSegment {
    std::string id;
    std::string content;
  };
  struct StructuredSegment {
    std::string id;
    std::string source;  // the generable type's name
    GeneratedContent content;
  };
  struct ImageAttachment {
    Image ciImage;
    ImageOrientation orientation = ImageOrientation::up;
  };
  // Content of a kind other than an image (audio, a document, ...).
  struct OtherAttachment {
    std::string kind;
  };
  using Attachment = std::variant<ImageAttachment, OtherAttachment>;
  struct AttachmentSegment {
    std::string id;
    std::optional<std::string> label;
    Attachment content;
  };
  struct OtherSegment {
    std::string id;
    std::string kind;
  };
  using Segment = std::variant<TextSegment, StructuredSegment, AttachmentSegment, OtherSegment>;

  // --- tools --------------------------------------------------------------------------------
  struct ToolDefinition {
    std::string name;
    std::string description;
    GenerationSchema parameters;
  };
  // One call: its id, the tool's name and the arguments.
  using ToolCall = fm::Transcript::ToolCall;

  // --- entries ------------------------------------------------------------------------------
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
    std::optional<ResponseFormat> responseFormat;
  };
  struct Response {
    std::string id;
    std::vector<std::string> assetIDs;
    std::vector<Segment> segments;
  };
  struct Reasoning {
    std::string id;
    std::vector<Segment> segments;
  };
  struct ToolCalls {
    std::string id;
    std::vector<ToolCall> calls;
    auto begin() const { return calls.begin(); }
    auto end() const { return calls.end(); }
    bool empty() const { return calls.empty(); }
  };
  struct ToolOutput {
    std::string id;
    std::string toolName;
    std::vector<Segment> segments;
  };
  struct OtherEntry {
    std::string id;
    std::string kind;
  };
  using Entry =
      std::variant<Instructions, Prompt, Response, Reasoning, ToolCalls, ToolOutput, OtherEntry>;

  Transcript() = default;
  explicit Transcript(std::vector<Entry> entries) : entries(std::move(entries)) {}

  std::vector<Entry> entries;
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }

  // The entry's kind as text: "instructions", "prompt", "response", "reasoning", "toolCalls",
  // "toolOutput", or an other entry's own kind.
  static std::string kindName(const Entry& entry);
  static const std::string& entryID(const Entry& entry);
  // A description as JSON (for logs, recordings and test expectations); images appear as their
  // size and orientation.
  static JSONValue describe(const Entry& entry);
  static JSONValue describe(const Segment& segment);
  JSONValue describe() const;
};

}  // namespace corlith::fm::custom
