// Builds transcripts for test programs; entry and segment ids are fresh UUIDs unless given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fm/custom_model/transcript.h"

namespace corlith::fm::custom {

class TranscriptBuilder {
 public:
  using Segment = Transcript::Segment;

  // --- segments -------------------------------------------------------------------------------
  static Segment text(std::string content);
  static Segment structure(JSONValue content, std::string source = "");
  static Segment image(Image image, std::optional<std::string> label = std::nullopt,
                       ImageOrientation orientation = ImageOrientation::up);
  // An attachment of a kind other than an image.
  static Segment attachment(std::string kind, std::optional<std::string> label = std::nullopt);
  static Segment otherSegment(std::string kind);

  // A width x height image, every pixel the given RGBA colour.
  static Image solidImage(int width, int height, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0,
                          uint8_t a = 255);
  // An image from its RGBA bytes, row by row.
  static Image imageFromPixels(int width, int height, std::vector<uint8_t> rgba);
  static Transcript::ToolDefinition tool(std::string name, std::string description,
                                         JSONValue parameters);

  // --- entries --------------------------------------------------------------------------------
  TranscriptBuilder& instructions(std::string text,
                                  std::vector<Transcript::ToolDefinition> tools = {});
  TranscriptBuilder& instructions(std::vector<Segment> segments,
                                  std::vector<Transcript::ToolDefinition> tools = {});
  TranscriptBuilder& prompt(std::string text, GenerationOptions options = {});
  TranscriptBuilder& prompt(std::vector<Segment> segments, GenerationOptions options = {});
  TranscriptBuilder& response(std::string text);
  TranscriptBuilder& response(std::vector<Segment> segments);
  TranscriptBuilder& reasoning(std::string text);
  // One tool-calls entry; each call is (id, tool name, arguments).
  TranscriptBuilder& toolCalls(std::vector<Transcript::ToolCall> calls);
  TranscriptBuilder& toolCall(std::string id, std::string toolName, JSONValue arguments);
  TranscriptBuilder& toolOutput(std::string id, std::string toolName, std::string text);
  TranscriptBuilder& toolOutput(std::string id, std::string toolName,
                                std::vector<Segment> segments);
  // An entry of a kind the framework may add later.
  TranscriptBuilder& other(std::string kind);
  TranscriptBuilder& entry(Transcript::Entry entry);

  Transcript build() const { return Transcript(entries_); }
  const std::vector<Transcript::Entry>& entries() const { return entries_; }

 private:
  std::vector<Transcript::Entry> entries_;
};

}  // namespace corlith::fm::custom
