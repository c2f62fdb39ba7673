// The framework's transcript in the runtime's chat messages, and the check of the labels that
// prompts give their attachments.
#pragma once

#include <string>
#include <vector>

#include "platform/fm/custom_model/language_model_error.h"
#include "platform/fm/custom_model/transcript.h"
#include "runtime/loading/chat.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

struct TranscriptConverter {
  using Transcript = fm::custom::Transcript;

  struct LabeledAttachment {
    std::string label;
    // The whole prompt entry holding the attachment.
    Transcript::Entry entry;
  };

  // One message per converted entry, in order; skipped entries are logged. Throws
  // LanguageModelError.unsupportedTranscriptContent for an attachment that is not an image in
  // an instructions or prompt entry.
  static std::vector<Chat::Message> mlxMessages(const std::vector<Transcript::Entry>& entries);
  static std::vector<Chat::Message> mlxMessages(const Transcript& transcript) {
    return mlxMessages(transcript.entries);
  }
  // The labelled attachments of the prompts, each label once (its first occurrence).
  static std::vector<LabeledAttachment> labeledAttachments(
      const std::vector<Transcript::Entry>& entries);
  static std::vector<LabeledAttachment> labeledAttachments(const Transcript& transcript) {
    return labeledAttachments(transcript.entries);
  }

  // Text segments joined by a line feed; absent when that is empty.
  static std::optional<std::string> extractText(const std::vector<Transcript::Segment>& segments);
  // The image attachments, each with its orientation applied. Throws for another attachment.
  static std::vector<UserInputImage> extractImages(const std::vector<Transcript::Segment>& segments,
                                                   const Transcript::Entry& entry);
  // Text, and structured content as its JSON text, joined by a line feed; attachments dropped.
  static std::string extractToolOutputContent(const std::vector<Transcript::Segment>& segments);
};

struct AttachmentLabelValidator {
  // Throws LanguageModelError.unsupportedTranscriptContent for the first label the tokenizer
  // reads as special tokens or that holds an image-placeholder character.
  static void validate(const std::vector<TranscriptConverter::LabeledAttachment>& attachments,
                       const Tokenizer& tokenizer);
  static fm::custom::LanguageModelError rejection(
      const TranscriptConverter::LabeledAttachment& attachment, const std::string& reason);
};

// The image with its orientation applied (pixels turned and mirrored as the orientation says).
PlatformImage orientedImage(const fm::custom::Image& image,
                            fm::custom::ImageOrientation orientation);

}  // namespace corlith
