// Transcript conversion: which entries become which messages, the texts of skipped entries and
// refused content, image orientation, and the check of attachment labels.
#include <gtest/gtest.h>

#include "fm-executor/transcript_converter.h"
#include "platform/fm/custom_model/language_model_error.h"
#include "platform/fm/custom_model/transcript_builder.h"
#include "platform/log/log.h"

namespace corlith {
namespace {

using fm::custom::ImageOrientation;
using fm::custom::LanguageModelError;
using fm::custom::Transcript;
using B = fm::custom::TranscriptBuilder;

// Converts small built transcripts with TranscriptConverter and compares the messages, log lines
// and errors with exact expected values. A test that checks logs creates its CapturingSink before
// it converts and reads the records back through logLines, which keeps one category and one level,
// so lines from other code cannot disturb the comparison. Refusals arrive as a LanguageModelError
// that carries the offending entry. The label tests go one step further: labeledAttachments
// collects the labels, and AttachmentLabelValidator checks them against a stub tokenizer defined
// here.
std::vector<std::string> logLines(const log::CapturingSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.category == "TranscriptConverter" && r.level == level) out.push_back(r.message);
  }
  return out;
}

TEST(TranscriptConversion, EntriesBecomeMessagesInOrder) {
  log::CapturingSink sink;
  // Seven entries give five messages, because the reasoning entry and the "other" entry produce
  // none. Messages 0 to 4 are therefore the instructions, prompt, tool call, tool output and
  // response.
  Transcript t =
      B().instructions({B::text("Be brief."), B::text("Use metric units.")})
          .prompt({B::image(B::solidImage(2, 2), "chart")})
          .reasoning("private thoughts")
          .toolCall("call-1", "weather", JSONValue::object({{"city", "Oslo"}}))
          .toolOutput("call-1", "weather", {B::structure(JSONValue::object({{"temp", 3}}))})
          .response("It is 3 degrees.")
          .other("summary")
          .build();
  std::vector<Chat::Message> messages = TranscriptConverter::mlxMessages(t);
  // This has to be an ASSERT: the fixed indexes below would read past the end of a shorter vector.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].role, Chat::Message::Role::system);
  EXPECT_EQ(messages[0].content, "Be brief.\nUse metric units.");
  EXPECT_EQ(messages[1].role, Chat::Message::Role::user);
  // A prompt with only an image still becomes a message, with empty text. Without the image, an
  // empty prompt is skipped, as the next test shows.
  EXPECT_EQ(messages[1].content, "");
  ASSERT_EQ(messages[1].images.size(), 1u);
  EXPECT_EQ(messages[1].images[0].label, "chart");

  EXPECT_EQ(messages[2].role, Chat::Message::Role::assistant);
  EXPECT_EQ(messages[2].content, "");
  auto calls = messages[2].tool->calls();
  ASSERT_TRUE(calls && calls->size() == 1);
  // Comparing the whole object means an extra or missing key fails too. The arguments stay a
  // nested JSON object rather than a string of JSON.
  EXPECT_EQ(
      (*calls)[0],
      JSONValue::object(
          {{"type", "function"},
           {"function", JSONValue::object({{"name", "weather"},
                                           {"arguments", JSONValue::object({{"city", "Oslo"}})}})},
           {"id", "call-1"}}));

  EXPECT_EQ(messages[3].role, Chat::Message::Role::tool);
  // A structured segment in tool output becomes compact JSON text, without spaces.
  EXPECT_EQ(messages[3].content, R"({"temp":3})");
  EXPECT_EQ(messages[3].tool->resultId(), "call-1");
  // The tool's name is given to the builder but does not reach the message; the id alone ties the
  // result to its call.
  EXPECT_EQ(messages[3].tool->resultName(), std::nullopt);
  EXPECT_EQ(messages[4].role, Chat::Message::Role::assistant);
  EXPECT_EQ(messages[4].content, "It is 3 degrees.");

  // The first line is logged although the image is kept: it concerns the text extraction only, and
  // messages[1].images still holds the image. The lines come in the order of the entries.
  EXPECT_EQ(
      logLines(sink, log::Level::debug),
      (std::vector<std::string>{"Skipping non-text segment in extractText",  // the prompt's image
                                "Skipping reasoning entry (not replayed into chat history)",
                                "Skipping unsupported entry type"}));
  EXPECT_TRUE(TranscriptConverter::mlxMessages(Transcript()).empty());
}

TEST(TranscriptConversion, EntriesWithoutContentAreSkippedWithTheirWarnings) {
  struct Case {
    Transcript::Entry entry;
    std::string warning;
  };
  // Written out by hand, because the builder's toolCall is given the values of one call and this
  // case needs a list with none.
  Transcript::Entry emptyCalls = Transcript::ToolCalls{"c", {}};
  // The structured segments in the instructions and response cases show that structure does not
  // count as text there, unlike in tool output, where it is rendered as JSON.
  std::vector<Case> cases = {
      {B().instructions({B::structure(JSONValue::object())}).entries()[0],
       "Skipping instructions entry with no text content"},
      {B().prompt("").entries()[0], "Skipping prompt entry with no text or image content"},
      {emptyCalls, "Skipping toolCalls entry with no calls"},
      {B().response({B::structure(JSONValue::object({{"a", 1}}))}).entries()[0],
       "Skipping response entry with no text content"},
  };
  for (const Case& c : cases) {
    // Each case gets a new sink, so the exact comparison below sees the warning of this case
    // alone.
    log::CapturingSink sink;
    EXPECT_TRUE(TranscriptConverter::mlxMessages(std::vector<Transcript::Entry>{c.entry}).empty())
        << c.warning;
    EXPECT_EQ(logLines(sink, log::Level::warning), std::vector<std::string>{c.warning});
  }
}

TEST(TranscriptConversion, InstructionImagesAreDroppedWithAWarning) {
  log::CapturingSink sink;
  // The text keeps the entry alive as a message, while both images are lost. They share one
  // warning that carries their count, 2, instead of causing one warning each.
  Transcript t = B().instructions({B::text("Look."), B::image(B::solidImage(1, 1)),
                                   B::image(B::solidImage(1, 1))})
                     .build();
  std::vector<Chat::Message> messages = TranscriptConverter::mlxMessages(t);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].images.empty());
  EXPECT_EQ(logLines(sink, log::Level::warning),
            std::vector<std::string>{
                "Dropping 2 image attachment(s) in an instructions entry; attach images to a "
                "prompt instead so the model receives them"});
}

TEST(TranscriptConversion, AnAttachmentThatIsNoImageIsRefusedExceptInToolOutput) {
  const std::string refusal =
      "This attachment carries content the MLX adapter cannot render. Only image attachments are "
      "supported.";
  // Prompts and instructions behave alike here: the readable text beside the attachment does not
  // save the entry, and the whole conversion throws.
  for (bool inInstructions : {false, true}) {
    B builder;
    std::vector<Transcript::Segment> segments = {B::text("hear this"), B::attachment("audio")};
    if (inInstructions) {
      builder.instructions(segments);
    } else {
      builder.prompt(segments);
    }
    Transcript t = builder.build();
    try {
      TranscriptConverter::mlxMessages(t);
      // Reached only when nothing was thrown. FAIL records the failure and returns from the test,
      // so the remaining checks do not run.
      FAIL() << "converted a non-image attachment";
    } catch (const LanguageModelError& e) {
      EXPECT_EQ(e.caseName(), "unsupportedTranscriptContent");
      EXPECT_EQ(e.debugDescription(), refusal);
      // The error names the entry that holds the attachment, not the single segment, so the check
      // compares entry ids.
      ASSERT_EQ(e.transcriptContext()->unsupportedContent.size(), 1u);
      EXPECT_EQ(Transcript::entryID(e.transcriptContext()->unsupportedContent[0]),
                Transcript::entryID(t.entries[0]));
      EXPECT_TRUE(e.transcriptContext()->metadata.empty());
    }
  }

  log::CapturingSink sink;
  // Four segments, three outcomes: the text is kept, each attachment is dropped with a warning,
  // and the unknown segment is skipped with a debug line. An attachment without a label is
  // reported as "none".
  Transcript output = B().toolOutput("c", "t",
                                     {B::text("done"), B::attachment("audio", "clip"),
                                      B::attachment("audio"), B::otherSegment("future")})
                          .build();
  auto messages = TranscriptConverter::mlxMessages(output);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "done");
  const std::string drop =
      "Dropping an attachment in tool output. Tool-output images are not yet forwarded to the "
      "model";
  EXPECT_EQ(logLines(sink, log::Level::warning),
            (std::vector<std::string>{drop + " (label: clip)", drop + " (label: none)"}));
  EXPECT_EQ(logLines(sink, log::Level::debug),
            std::vector<std::string>{"Skipping unsupported tool-output segment"});
}

TEST(TranscriptConversion, UndecodableToolArgumentsBecomeAnEmptyObject) {
  log::CapturingSink sink;
  // An array is valid JSON but has no argument names, so it cannot serve as a tool's arguments.
  // The call survives with its id and an empty object, and only the warning tells that the values
  // were lost.
  Transcript t = B().toolCall("id-7", "search", JSONValue::array({1, 2})).build();
  auto messages = TranscriptConverter::mlxMessages(t);
  ASSERT_EQ(messages.size(), 1u);
  auto calls = *messages[0].tool->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["function"]["arguments"], JSONValue::object());
  EXPECT_EQ(calls[0]["id"], JSONValue("id-7"));
  EXPECT_EQ(logLines(sink, log::Level::warning),
            std::vector<std::string>{"Failed to decode arguments for tool: search"});
}

TEST(TranscriptConversion, ImagesArriveWithTheirOrientationApplied) {
  // A 3x2 image with one letter per pixel:  a b c / d e f.
  std::vector<uint8_t> px;
  // The letter sits in the red byte, and the other three bytes are the same for every pixel, so
  // red alone identifies a pixel after the turn.
  for (char c : std::string("abcdef")) px.insert(px.end(), {uint8_t(c), 0, 0, 255});
  auto image = B::imageFromPixels(3, 2, px);
  struct Case {
    ImageOrientation orientation;
    int width;
    std::string rows;
  };
  // Rows are written one after another. For `right` the width is 2, so "daebfc" reads da / eb /
  // fc: the left column a, d has become the top row from right to left, a quarter turn clockwise.
  // `leftMirrored` gives ad / be / cf, the plain swap of rows and columns.
  for (const Case& c :
       {Case{ImageOrientation::up, 3, "abcdef"}, Case{ImageOrientation::upMirrored, 3, "cbafed"},
        Case{ImageOrientation::down, 3, "fedcba"},
        Case{ImageOrientation::downMirrored, 3, "defabc"},
        Case{ImageOrientation::leftMirrored, 2, "adbecf"},
        Case{ImageOrientation::right, 2, "daebfc"},
        Case{ImageOrientation::rightMirrored, 2, "fcebda"},
        Case{ImageOrientation::left, 2, "cfbead"}}) {
    PlatformImage shown = orientedImage(image, c.orientation);
    std::string letters;
    // Four bytes make one pixel, so this step visits the red bytes only.
    for (size_t i = 0; i < shown.rgba->size(); i += 4) letters += char((*shown.rgba)[i]);
    EXPECT_EQ(shown.width, c.width) << int(c.orientation);
    // The six pixels are only rearranged, so the height follows from the width: 6 / 3 = 2 or 6 / 2
    // = 3.
    EXPECT_EQ(shown.height, 6 / c.width) << int(c.orientation);
    EXPECT_EQ(letters, c.rows) << int(c.orientation);
  }
}

// Reads "<|img|>" as one special token (id 300); every other byte as itself.
class SpecialTokenizer : public Tokenizer {
 public:
  // The flag is ignored, so the ids depend on the text alone. For example, "a<|img|>" gives 97,
  // 300.
  std::vector<int> encode(const std::string& text, bool) const override {
    std::vector<int> ids;
    for (size_t i = 0; i < text.size(); ++i) {
      // Near the end of the text, compare uses the shorter remainder, which cannot equal the
      // marker, so no length check is needed.
      if (text.compare(i, 7, "<|img|>") == 0) {
        ids.push_back(300);
        // Six here and one from the loop's own increment pass over the seven characters of the
        // marker.
        i += 6;
      } else {
        // The cast keeps bytes above 127 positive; a signed char would give negative ids.
        ids.push_back(static_cast<unsigned char>(text[i]));
      }
    }
    return ids;
  }
  // With skipSpecialTokens the marker disappears, so text that held it does not survive encoding
  // and decoding unchanged.
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const override {
    std::string out;
    for (int id : ids)
      out += id == 300 ? (skipSpecialTokens ? "" : "<|img|>") : std::string(1, char(id));
    return out;
  }
  // Gives no id even for the marker, so a caller can meet id 300 only through encode.
  std::optional<int> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int id) const override {
    return id == 300 ? std::optional<std::string>("<|img|>") : std::string(1, char(id));
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }
};

TEST(AttachmentLabels, EachLabelOnceFromThePrompts) {
  // Of five attachments two labels remain: the one in the instructions is not looked at, the
  // unlabeled image has nothing to report, and the second "x" is a duplicate. "y" counts although
  // its attachment is no image.
  Transcript t = B().instructions({B::image(B::solidImage(1, 1), "ignored")})
                     .prompt({B::image(B::solidImage(1, 1), "x"), B::attachment("audio", "y"),
                              B::image(B::solidImage(1, 1))})
                     .prompt({B::image(B::solidImage(1, 1), "x")})
                     .build();
  auto labeled = TranscriptConverter::labeledAttachments(t);
  ASSERT_EQ(labeled.size(), 2u);
  EXPECT_EQ(labeled[0].label, "x");
  EXPECT_EQ(labeled[1].label, "y");
  // A repeated label stays tied to the entry where it first appeared, here the first prompt at
  // index 1 and not the second at index 2.
  EXPECT_EQ(Transcript::entryID(labeled[0].entry), Transcript::entryID(t.entries[1]));
}

TEST(AttachmentLabels, UnusableLabelsAreRefusedWithTheirReason) {
  SpecialTokenizer tokenizer;
  // The common tail of the message, starting with the backtick that closes the quoted character.
  const std::string markerReason =
      "`. Vision models build their image placeholders from `<`, `>`, `|`, `[` and `]`. A label "
      "that holds one of "
      "them can reach the prompt as a placeholder, and then the model counts more images than you "
      "gave it. Use a "
      "label made of ordinary text.";
  struct Case {
    std::vector<std::string> labels;
    // No value means that the labels must be accepted.
    std::optional<std::string> message;
  };
  // In the second case "ok" passes and "a|b" is reported, while "c>d" is never mentioned: the
  // first unusable label ends the check. The third label also holds marker characters, yet the
  // special-token reason is the one given.
  std::vector<Case> cases = {
      {{"sales chart", "photo 2"}, std::nullopt},
      {{"ok", "a|b", "c>d"}, "The image attachment label \"a|b\" holds `|" + markerReason},
      {{"<|img|>"},
       "The image attachment label \"<|img|>\" holds `<|img|>`. This model's tokenizer turns that "
       "into a special "
       "token instead of text, which corrupts the prompt's image placeholders. Use a label made of "
       "ordinary text."},
  };
  for (const Case& c : cases) {
    B builder;
    std::vector<Transcript::Segment> segments;
    for (const auto& label : c.labels) segments.push_back(B::image(B::solidImage(1, 1), label));
    Transcript t = builder.prompt(segments).build();
    auto labeled = TranscriptConverter::labeledAttachments(t);
    try {
      AttachmentLabelValidator::validate(labeled, tokenizer);
      // Getting here means validate accepted the labels, which is a failure for a case that
      // expects a message.
      EXPECT_FALSE(c.message) << c.labels[0];
    } catch (const LanguageModelError& e) {
      // Stops the test before the message is dereferenced, and prints the refusal that nobody
      // expected.
      ASSERT_TRUE(c.message) << e.debugDescription();
      EXPECT_EQ(e.debugDescription(), *c.message);
      EXPECT_EQ(e.caseName(), "unsupportedTranscriptContent");
      EXPECT_EQ(Transcript::entryID(e.transcriptContext()->unsupportedContent.at(0)),
                Transcript::entryID(t.entries[0]));
    }
  }
}

}  // namespace
}  // namespace corlith
