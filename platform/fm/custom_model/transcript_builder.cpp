/*
 * Assembles a transcript from plain values, in two layers. Static helpers make the parts
 * (segments, images, tool definitions) and touch no builder state, while the chained methods wrap
 * such parts in an entry. The overloads that take a string turn it into a single text segment and
 * forward to the overload that takes segments, and every entry then passes through entry(), which
 * appends it. Nothing checks the sequence, so a caller can build an odd conversation on purpose,
 * such as a tool output with no call before it.
 */
#include "platform/fm/custom_model/transcript_builder.h"

#include <memory>

#include "platform/uuid/uuid_string.h"

namespace corlith::fm::custom {

using Segment = Transcript::Segment;

Segment TranscriptBuilder::text(std::string content) {
  return Transcript::TextSegment{makeUUIDString(), std::move(content)};
}

Segment TranscriptBuilder::structure(JSONValue content, std::string source) {
  return Transcript::StructuredSegment{makeUUIDString(), std::move(source),
                                       GeneratedContent(std::move(content))};
}

Segment TranscriptBuilder::image(Image image, std::optional<std::string> label,
                                 ImageOrientation orientation) {
  return Transcript::AttachmentSegment{makeUUIDString(), std::move(label),
                                       Transcript::ImageAttachment{std::move(image), orientation}};
}

Segment TranscriptBuilder::attachment(std::string kind, std::optional<std::string> label) {
  return Transcript::AttachmentSegment{makeUUIDString(), std::move(label),
                                       Transcript::OtherAttachment{std::move(kind)}};
}

Segment TranscriptBuilder::otherSegment(std::string kind) {
  return Transcript::OtherSegment{makeUUIDString(), std::move(kind)};
}

Image TranscriptBuilder::solidImage(int width, int height, uint8_t r, uint8_t g, uint8_t b,
                                    uint8_t a) {
  std::vector<uint8_t> px;
  // Four bytes per pixel, so a 2 x 3 image reserves 24 bytes and the loop below appends six groups
  // of four. The cast comes first so that the byte count is multiplied as size_t rather than int.
  px.reserve(static_cast<size_t>(width) * height * 4);
  for (int i = 0; i < width * height; ++i) px.insert(px.end(), {r, g, b, a});
  return imageFromPixels(width, height, std::move(px));
}

// The caller must pass width * height * 4 bytes, for example 24 for a 2 x 3 image, since the sizes
// are stored as given. The bytes are moved into a const vector behind a shared pointer, so holders
// of that pointer read one buffer and cannot change it.
Image TranscriptBuilder::imageFromPixels(int width, int height, std::vector<uint8_t> rgba) {
  return Image{width, height, std::make_shared<const std::vector<uint8_t>>(std::move(rgba))};
}

Transcript::ToolDefinition TranscriptBuilder::tool(std::string name, std::string description,
                                                   JSONValue parameters) {
  return {std::move(name), std::move(description), GenerationSchema(std::move(parameters))};
}

// The parameter is named t because a parameter named text would hide the static text() that the
// body calls. Naming the vector type in the body selects the overload that takes segments.
TranscriptBuilder& TranscriptBuilder::instructions(std::string t,
                                                   std::vector<Transcript::ToolDefinition> tools) {
  return instructions(std::vector<Segment>{text(std::move(t))}, std::move(tools));
}

TranscriptBuilder& TranscriptBuilder::instructions(std::vector<Segment> segments,
                                                   std::vector<Transcript::ToolDefinition> tools) {
  return entry(Transcript::Instructions{makeUUIDString(), std::move(segments), std::move(tools)});
}

TranscriptBuilder& TranscriptBuilder::prompt(std::string t, GenerationOptions options) {
  return prompt(std::vector<Segment>{text(std::move(t))}, std::move(options));
}

TranscriptBuilder& TranscriptBuilder::prompt(std::vector<Segment> segments,
                                             GenerationOptions options) {
  // The last field stays unset for prompts made here. A caller who needs it builds the Prompt
  // itself and hands it to entry().
  return entry(
      Transcript::Prompt{makeUUIDString(), std::move(segments), std::move(options), std::nullopt});
}

TranscriptBuilder& TranscriptBuilder::response(std::string t) {
  return response(std::vector<Segment>{text(std::move(t))});
}

TranscriptBuilder& TranscriptBuilder::response(std::vector<Segment> segments) {
  return entry(Transcript::Response{makeUUIDString(), {}, std::move(segments)});
}

TranscriptBuilder& TranscriptBuilder::reasoning(std::string t) {
  return entry(Transcript::Reasoning{makeUUIDString(), {text(std::move(t))}});
}

TranscriptBuilder& TranscriptBuilder::toolCalls(std::vector<Transcript::ToolCall> calls) {
  return entry(Transcript::ToolCalls{makeUUIDString(), std::move(calls)});
}

TranscriptBuilder& TranscriptBuilder::toolCall(std::string id, std::string toolName,
                                               JSONValue arguments) {
  // Each use adds an entry of its own: two toolCall() in a row give two entries with one call
  // each, while toolCalls() with two calls gives one entry holding both. The given id belongs to
  // the call, and the entry gets a separate one.
  return toolCalls({Transcript::ToolCall{std::move(id), std::move(toolName),
                                         GeneratedContent(std::move(arguments))}});
}

TranscriptBuilder& TranscriptBuilder::toolOutput(std::string id, std::string toolName,
                                                 std::string t) {
  return toolOutput(std::move(id), std::move(toolName), std::vector<Segment>{text(std::move(t))});
}

TranscriptBuilder& TranscriptBuilder::toolOutput(std::string id, std::string toolName,
                                                 std::vector<Segment> segments) {
  // Unlike the other entries, this one takes its id from the caller, so it can repeat the id given
  // to the matching toolCall().
  return entry(Transcript::ToolOutput{std::move(id), std::move(toolName), std::move(segments)});
}

TranscriptBuilder& TranscriptBuilder::other(std::string kind) {
  return entry(Transcript::OtherEntry{makeUUIDString(), std::move(kind)});
}

TranscriptBuilder& TranscriptBuilder::entry(Transcript::Entry e) {
  entries_.push_back(std::move(e));
  return *this;
}

}  // namespace corlith::fm::custom
