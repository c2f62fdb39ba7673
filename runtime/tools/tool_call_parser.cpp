/*
 * Holds the default behaviour that dialect parsers inherit, so a simple one need only supply its
 * tags and parse. Calls pass upwards: parseAll wraps the result of parse, and both readFrame and
 * parseEOS go through parseAll, so overriding that one method changes all three. The end-tag
 * finder remembers how far it has searched, so it serves a single frame whose text only grows.
 */
#include "runtime/tools/tool_call_parser.h"

#include "runtime/tools/parsers/tool_call_frame_scanner.h"

namespace corlith {

namespace {

// The first end tag, each byte searched once.
class EndTagFinder final : public ToolCallFrameFinder {
 public:
  EndTagFinder(std::optional<std::string> endTag, bool endsAtEndOfStream)
      : endTag_(std::move(endTag)), endsAtEndOfStream_(endsAtEndOfStream) {}
  std::optional<size_t> frameEndAtEndOfStream(std::string_view text) override {
    if (!endsAtEndOfStream_) return std::nullopt;
    return text.size();
  }
  std::optional<size_t> frameEnd(std::string_view text) override {
    if (!endTag_ || endTag_->empty()) return std::nullopt;
    // Steps back by the tag length less one, to catch a tag split between two chunks. For the
    // 12-byte "</tool_call>" with 20 bytes already searched, the search resumes at 9; with fewer
    // than 12 it starts at 0.
    size_t from = searched_ >= endTag_->size() ? searched_ - endTag_->size() + 1 : 0;
    searched_ = text.size();
    size_t at = text.find(*endTag_, from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + endTag_->size();
  }

 private:
  std::optional<std::string> endTag_;
  bool endsAtEndOfStream_;
  size_t searched_ = 0;
};

}  // namespace

std::vector<ToolCall> callsOf(std::vector<ToolCallFramePart> parts) {
  std::vector<ToolCall> calls;
  for (auto& part : parts)
    if (part.call) calls.push_back(std::move(*part.call));
  return calls;
}

std::unique_ptr<ToolCallFrameFinder> endTagFrameFinder(std::optional<std::string> endTag,
                                                       bool endsAtEndOfStream) {
  return std::make_unique<EndTagFinder>(std::move(endTag), endsAtEndOfStream);
}

std::unique_ptr<ToolCallFrameFinder> ToolCallParser::frameFinder() const {
  // A "<tool_call>" frame is read by its payload's structure.
  if (startTag() == "<tool_call>" && endTag() == "</tool_call>")
    return std::make_unique<StructuralFrameFinder>();
  return endTagFrameFinder(endTag(), false);
}

// Builds only call parts, so an empty result is the sole sign that the frame did not read.
std::vector<ToolCallFramePart> ToolCallParser::readFrame(
    const std::string& frame, const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCallFramePart> parts;
  for (auto& call : parseAll(frame, tools))
    parts.push_back({ToolCallFramePart::Kind::call, std::move(call), {}});
  return parts;
}

std::vector<ToolCall> ToolCallParser::parseAll(const std::string& content,
                                               const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCall> calls;
  if (auto call = parse(content, tools)) calls.push_back(std::move(*call));
  return calls;
}

std::vector<ToolCall> ToolCallParser::parseEOS(const std::string& buffer,
                                               const std::optional<ToolSpecList>& tools) const {
  std::vector<ToolCall> calls;
  std::optional<std::string> tag = startTag();
  // An empty tag would match everywhere without moving forward, so it is treated like a missing
  // one.
  if (!tag || tag->empty()) {
    return parseAll(buffer, tools);
  }
  size_t from = 0;
  // A buffer that ends with a start tag leaves the position equal to the size; substr still
  // accepts that and gives an empty piece, which is skipped. Text before the first tag is a piece
  // too: "a<t>b" with tag "<t>" gives "a" and "b".
  while (from <= buffer.size()) {
    size_t at = buffer.find(*tag, from);
    std::string piece =
        buffer.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!piece.empty())
      for (auto& call : parseAll(piece, tools)) calls.push_back(std::move(call));
    if (at == std::string::npos) break;
    from = at + tag->size();
  }
  return calls;
}

}  // namespace corlith
