/*
 * Turns a recorded transcript into the chat messages a model is prompted with, and checks image
 * labels before they can reach a prompt. mlxMessages converts entry by entry, using the extract
 * functions to pull text and images out of the segments; entries with nothing to say are logged
 * and skipped, while an attachment in a prompt or instructions entry that is not an image throws.
 * Separately, labeledAttachments gathers the labels used in prompts, in the form
 * AttachmentLabelValidator takes. orientedImage turns the stored pixels upright on the way.
 */
#include "fm-executor/transcript_converter.h"

#include <set>

#include "platform/fm/custom_model/language_model_error.h"
#include "platform/fm/custom_model/visiting.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "runtime/loading/special_token_labels.h"
#include "runtime/tools/tool_call.h"

namespace corlith {

namespace {

using fm::custom::Image;
using fm::custom::ImageOrientation;
using fm::custom::LanguageModelError;
using fm::custom::Overloaded;
using Transcript = fm::custom::Transcript;

const log::Logger& logger() {
  static const log::Logger* instance = new log::Logger("mlx", "TranscriptConverter");
  return *instance;
}

// Newlines go between pieces only: "a" and "b" make two lines with no newline at the end, and no
// pieces give an empty string.
std::string joinLines(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    out += pieces[i];
  }
  return out;
}

// Arguments that cannot be decoded become an empty object with a warning, so the call still
// appears in the history instead of failing the conversion.
ChatToolCall convertToolCall(const Transcript::ToolCall& call) {
  JSONObject arguments;
  try {
    JSONValue decoded = parseJSON(call.arguments.jsonString());
    // Valid JSON that is not an object, such as [1], takes the same path as a parse error and
    // leaves `arguments` empty.
    if (!decoded.isObject()) throw JSONError::cannotDecodeValue();
    arguments = decoded.asObject();
  } catch (const std::exception&) {
    logger().warning("Failed to decode arguments for tool: " + call.toolName);
  }
  ToolCall converted(ToolCall::Function(call.toolName, std::move(arguments)), call.id);
  JSONObject chat{{"type", "function"},
                  {"function", JSONValue::object({{"name", converted.function.name},
                                                  {"arguments", converted.function.arguments}})}};
  chat.set("id", *converted.id);
  return JSONValue(std::move(chat));
}

// An empty result means the entry is left out of the chat. `entry` is captured whole because
// extractImages puts it into the error it may throw.
std::optional<Chat::Message> convert(const Transcript::Entry& entry) {
  return std::visit(
      Overloaded{
          [&](const Transcript::Instructions& e) -> std::optional<Chat::Message> {
            std::optional<std::string> text = TranscriptConverter::extractText(e.segments);
            // These images are only counted for the warning, but extracting them also throws on an
            // attachment that is not an image.
            std::vector<UserInputImage> images =
                TranscriptConverter::extractImages(e.segments, entry);
            if (!images.empty()) {
              logger().warning(
                  "Dropping " + std::to_string(images.size()) +
                  " image attachment(s) in an instructions entry; attach images to a prompt "
                  "instead so the model receives them");
            }
            if (!text) {
              logger().warning("Skipping instructions entry with no text content");
              return std::nullopt;
            }
            return Chat::Message::system(*text);
          },
          [&](const Transcript::Prompt& e) -> std::optional<Chat::Message> {
            std::optional<std::string> text = TranscriptConverter::extractText(e.segments);
            std::vector<UserInputImage> images =
                TranscriptConverter::extractImages(e.segments, entry);
            // Either text or an image is enough; a prompt with images alone goes out with empty
            // text.
            if (!text && images.empty()) {
              logger().warning("Skipping prompt entry with no text or image content");
              return std::nullopt;
            }
            return Chat::Message::user(text.value_or(""), std::move(images));
          },
          [&](const Transcript::ToolCalls& e) -> std::optional<Chat::Message> {
            if (e.calls.empty()) {
              logger().warning("Skipping toolCalls entry with no calls");
              return std::nullopt;
            }
            std::vector<ChatToolCall> calls;
            for (const auto& call : e.calls) calls.push_back(convertToolCall(call));
            return Chat::Message::assistant("", {}, {}, std::move(calls));
          },
          [&](const Transcript::ToolOutput& e) -> std::optional<Chat::Message> {
            // Never skipped: without usable segments the message still goes out under its ID, with
            // empty content.
            return Chat::Message::toolMessage(
                TranscriptConverter::extractToolOutputContent(e.segments), e.id);
          },
          [&](const Transcript::Response& e) -> std::optional<Chat::Message> {
            std::optional<std::string> text = TranscriptConverter::extractText(e.segments);
            if (!text) {
              logger().warning("Skipping response entry with no text content");
              return std::nullopt;
            }
            return Chat::Message::assistant(*text);
          },
          [&](const Transcript::Reasoning&) -> std::optional<Chat::Message> {
            logger().debug("Skipping reasoning entry (not replayed into chat history)");
            return std::nullopt;
          },
          [&](const Transcript::OtherEntry&) -> std::optional<Chat::Message> {
            logger().debug("Skipping unsupported entry type");
            return std::nullopt;
          },
      },
      entry);
}

}  // namespace

// Keeps the order of the entries, but skipped ones leave no gap, so an index into the result need
// not match the entry's index.
std::vector<Chat::Message> TranscriptConverter::mlxMessages(
    const std::vector<Transcript::Entry>& entries) {
  std::vector<Chat::Message> out;
  for (const auto& entry : entries) {
    if (auto message = convert(entry)) out.push_back(std::move(*message));
  }
  return out;
}

std::optional<std::string> TranscriptConverter::extractText(
    const std::vector<Transcript::Segment>& segments) {
  std::vector<std::string> pieces;
  for (const auto& segment : segments) {
    if (const auto* text = std::get_if<Transcript::TextSegment>(&segment)) {
      pieces.push_back(text->content);
    } else {
      logger().debug("Skipping non-text segment in extractText");
    }
  }
  std::string joined = joinLines(pieces);
  // Covers both no text segments and a single empty one, so callers test one condition. Two empty
  // segments join to a newline and count as text.
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::vector<UserInputImage> TranscriptConverter::extractImages(
    const std::vector<Transcript::Segment>& segments, const Transcript::Entry& entry) {
  std::vector<UserInputImage> images;
  for (const auto& segment : segments) {
    const auto* attachment = std::get_if<Transcript::AttachmentSegment>(&segment);
    if (!attachment) continue;
    const auto* image = std::get_if<Transcript::ImageAttachment>(&attachment->content);
    if (!image) {
      throw LanguageModelError::unsupportedTranscriptContent(
          {{entry},
           "This attachment carries content the MLX adapter cannot render. Only image attachments "
           "are supported.",
           {}});
    }
    // The orientation is applied to the pixels here, since the resulting image carries only a size
    // and pixels.
    images.push_back(UserInputImage::ciImage(orientedImage(image->ciImage, image->orientation),
                                             attachment->label));
  }
  return images;
}

// Returns a string even when nothing is left, unlike extractText. Structured content is written as
// its JSON.
std::string TranscriptConverter::extractToolOutputContent(
    const std::vector<Transcript::Segment>& segments) {
  std::vector<std::string> pieces;
  for (const auto& segment : segments) {
    std::visit(Overloaded{
                   [&](const Transcript::TextSegment& s) { pieces.push_back(s.content); },
                   [&](const Transcript::StructuredSegment& s) {
                     pieces.push_back(s.content.jsonString());
                   },
                   [&](const Transcript::AttachmentSegment& s) {
                     logger().warning(
                         "Dropping an attachment in tool output. Tool-output images are not yet "
                         "forwarded to the "
                         "model (label: " +
                         s.label.value_or("none") + ")");
                   },
                   [&](const Transcript::OtherSegment&) {
                     logger().debug("Skipping unsupported tool-output segment");
                   },
               },
               segment);
  }
  return joinLines(pieces);
}

std::vector<TranscriptConverter::LabeledAttachment> TranscriptConverter::labeledAttachments(
    const std::vector<Transcript::Entry>& entries) {
  std::vector<LabeledAttachment> out;
  // Shared by all entries, so a label counts once: "cat" in the first and third prompts gives one
  // attachment, tied to the first.
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    const auto* prompt = std::get_if<Transcript::Prompt>(&entry);
    if (!prompt) continue;
    for (const auto& segment : prompt->segments) {
      const auto* attachment = std::get_if<Transcript::AttachmentSegment>(&segment);
      if (!attachment || !attachment->label) continue;
      if (seen.insert(*attachment->label).second) out.push_back({*attachment->label, entry});
    }
  }
  return out;
}

// --- label validation -----------------------------------------------------------------------

LanguageModelError AttachmentLabelValidator::rejection(
    const TranscriptConverter::LabeledAttachment& attachment, const std::string& reason) {
  return LanguageModelError::unsupportedTranscriptContent(
      {{attachment.entry},
       "The image attachment label \"" + attachment.label + "\" " + reason +
           " Use a label made of ordinary text.",
       {}});
}

// Throws on the first label that fails and returns quietly when all pass. The special-token test
// runs first, as its message can name the tokens; the character test then catches markers that
// form no special token in this tokenizer.
void AttachmentLabelValidator::validate(
    const std::vector<TranscriptConverter::LabeledAttachment>& attachments,
    const Tokenizer& tokenizer) {
  for (const auto& attachment : attachments) {
    if (std::optional<std::vector<std::string>> names =
            specialTokenNames(tokenizer, attachment.label)) {
      std::string listed;
      for (const auto& name : *names) {
        if (!listed.empty()) listed += ", ";
        listed += "`" + name + "`";
      }
      // An empty list, as opposed to no list, still rejects the label, just without a name to
      // show.
      if (listed.empty()) listed = "a tokenizer special token";
      throw rejection(
          attachment,
          "holds " + listed +
              ". This model's tokenizer turns that into a special token instead of text, "
              "which corrupts the prompt's image placeholders.");
    }
    // Going byte by byte works for UTF-8 labels, since the ASCII characters listed in the message
    // cannot occur inside a multi-byte character.
    for (char c : attachment.label) {
      if (UserInputImage::markerCharacters.find(c) == std::string_view::npos) continue;
      throw rejection(
          attachment,
          std::string("holds `") + c +
              "`. Vision models build their image placeholders from `<`, `>`, `|`, `[` and "
              "`]`. A label that holds one of them can reach the prompt as a placeholder, "
              "and then the model counts more images than you gave it.");
    }
  }
}

// --- image orientation ------------------------------------------------------------------------

PlatformImage orientedImage(const Image& image, ImageOrientation orientation) {
  // Walks the output image and fetches each pixel from its stored place, so every output pixel is
  // written once and no gaps remain. Pixels take four bytes, row after row without padding.
  const int w = image.width;
  const int h = image.height;
  // These four lay the image on its side, so width and height trade places: 3 by 2 becomes 2 by 3.
  const bool swaps =
      orientation == ImageOrientation::leftMirrored || orientation == ImageOrientation::right ||
      orientation == ImageOrientation::rightMirrored || orientation == ImageOrientation::left;
  // An upright image shares the stored buffer without a copy. Missing or short pixel data is
  // passed on unturned, as the loop would read past its end: 3 by 2 needs 24 bytes. The sign tests
  // come before the cast, which would make a negative width huge.
  if (orientation == ImageOrientation::up || !image.rgba || w <= 0 || h <= 0 ||
      image.rgba->size() < static_cast<size_t>(w) * h * 4) {
    return PlatformImage{w, h, image.rgba};
  }
  const int outW = swaps ? h : w;
  const int outH = swaps ? w : h;
  auto out = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(outW) * outH * 4);
  const std::vector<uint8_t>& in = *image.rgba;
  for (int y = 0; y < outH; ++y) {
    for (int x = 0; x < outW; ++x) {
      // The stored pixel shown at (x, y) once the orientation is applied.
      int sx = x, sy = y;
      // The swapping cases read the column from y and the row from x. This stays in range because
      // y then runs below w and x below h.
      switch (orientation) {
        case ImageOrientation::up:
          break;
        case ImageOrientation::upMirrored:
          sx = w - 1 - x;
          break;
        case ImageOrientation::down:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case ImageOrientation::downMirrored:
          sy = h - 1 - y;
          break;
        case ImageOrientation::leftMirrored:
          sx = y;
          sy = x;
          break;
        // A quarter turn clockwise. With a stored size of 3 by 2, output (0, 0) takes stored (0,
        // 1), the bottom left pixel, and output (1, 2) takes (2, 0), the top right.
        case ImageOrientation::right:
          sx = y;
          sy = h - 1 - x;
          break;
        case ImageOrientation::rightMirrored:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case ImageOrientation::left:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      // Source rows are w pixels long and target rows outW. Stored (0, 1) at width 3 starts at
      // byte 12; output (1, 2) at width 2 starts at byte 20.
      const size_t from = (static_cast<size_t>(sy) * w + sx) * 4;
      const size_t to = (static_cast<size_t>(y) * outW + x) * 4;
      std::copy(in.begin() + from, in.begin() + from + 4, out->begin() + to);
    }
  }
  return PlatformImage{outW, outH, std::move(out)};
}

}  // namespace corlith
