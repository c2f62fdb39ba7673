/*
 * Checks how an input ties its prompt to its media lists, and the small value types around it:
 * video sampling, processing defaults, errors and label text. The rule behind the first tests is
 * that a chat prompt owns its media, so the input's lists are rebuilt from its messages, while
 * text and messages prompts leave the lists as they were.
 */
#include "runtime/loading/user_input.h"

#include <gtest/gtest.h>

#include "runtime/loading/user_input_error.h"

namespace corlith {
namespace {

using Chat::Message;

// Works only for images made from a path; std::get throws std::bad_variant_access for another kind
// of source.
std::vector<std::string> paths(const std::vector<UserInputImage>& images) {
  std::vector<std::string> out;
  for (const auto& i : images) out.push_back(std::get<std::filesystem::path>(i.source).string());
  return out;
}

TEST(UserInput, TextPromptBecomesOneUserMessageHoldingTheMedia) {
  UserInput input("describe", {UserInputImage::url("/1.png"), UserInputImage::url("/2.png")}, {},
                  {UserInputAudio::url("/a.wav")}, std::vector<ToolSpec>{{{"name", "f"}}},
                  JSONObject{{"enable_thinking", false}});
  // Passing a plain string builds a chat prompt, not a text prompt, so the images are found both
  // in its one message and in the input's list.
  const auto* chat = input.prompt().asChat();
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 1u);
  EXPECT_EQ(chat->messages[0].role, Message::Role::user);
  EXPECT_EQ(chat->messages[0].content, "describe");
  EXPECT_EQ(paths(chat->messages[0].images), (std::vector<std::string>{"/1.png", "/2.png"}));
  EXPECT_EQ(paths(input.images), (std::vector<std::string>{"/1.png", "/2.png"}));
  EXPECT_EQ(input.audios.size(), 1u);
  EXPECT_EQ(input.tools->size(), 1u);
  EXPECT_EQ(*input.additionalContext->find("enable_thinking"), JSONValue(false));
  EXPECT_EQ(input.processing, UserInputProcessing{});
}

TEST(UserInput, ChatPromptsGatherTheirMediaAndOtherPromptsKeepTheGivenLists) {
  std::vector<UserInputImage> given = {UserInputImage::url("/given.png")};
  auto chat = UserInput::Prompt::chat(
      {Message::user("a", {UserInputImage::url("/m1.png")}, {UserInputVideo::url("/v.mp4")}),
       Message::assistant("b"),
       Message::user("c", {UserInputImage::url("/m2.png"), UserInputImage::url("/m3.png")}, {},
                     {UserInputAudio::url("/s.wav")})});
  // The chat's own media win over the lists passed in: "/given.png" is gone and the images follow
  // message order.
  UserInput fromChat(chat, given, {UserInputVideo::url("/gv.mp4")});
  EXPECT_EQ(paths(fromChat.images), (std::vector<std::string>{"/m1.png", "/m2.png", "/m3.png"}));
  EXPECT_EQ(fromChat.videos.size(), 1u);
  EXPECT_EQ(fromChat.audios.size(), 1u);

  UserInput fromMessages(UserInput::Prompt::messages({{{"role", "user"}, {"content", "x"}}}),
                         given);
  EXPECT_EQ(paths(fromMessages.images), std::vector<std::string>{"/given.png"});

  // Setting a chat replaces the lists; setting a text leaves them.
  fromMessages.setPrompt(chat);
  EXPECT_EQ(paths(fromMessages.images),
            (std::vector<std::string>{"/m1.png", "/m2.png", "/m3.png"}));
  fromMessages.setPrompt(UserInput::Prompt::text("t"));
  EXPECT_EQ(fromMessages.images.size(), 3u);
  fromMessages.setPrompt(UserInput::Prompt::chat({Message::user("no media")}));
  EXPECT_TRUE(fromMessages.images.empty() && fromMessages.videos.empty() &&
              fromMessages.audios.empty());
  // Refills the list first; it was already empty, and the next check would otherwise prove nothing
  // about an empty chat.
  fromMessages.images = given;
  fromMessages.setPrompt(UserInput::Prompt::chat({}));
  EXPECT_TRUE(fromMessages.images.empty());
}

TEST(UserInput, PromptDescriptions) {
  EXPECT_EQ(UserInput::Prompt::text("plain").description(), "plain");
  EXPECT_EQ(UserInput::Prompt::chat({Message::system("s"), Message::user("u")}).description(),
            "s\nu");
  // Gives one compact JSON object per line in the order the keys were set; sorted keys would put
  // "content" before "role".
  EXPECT_EQ(UserInput::Prompt::messages({{{"role", "user"}, {"content", "a"}}, {{"role", "tool"}}})
                .description(),
            "{\"role\":\"user\",\"content\":\"a\"}\n{\"role\":\"tool\"}");
}

TEST(VideoProcessing, SamplingPropertiesClearOnlyTheirOwnCase) {
  VideoProcessing video = VideoProcessing::framesPerSecondSampling(2.5);
  EXPECT_FALSE(video.targetFrames());
  // Clearing the frame count while a frame rate is set changes nothing. Setting a count replaces
  // the rate, since only one sampling case is held at a time.
  video.setTargetFrames(std::nullopt);
  EXPECT_EQ(video.targetFramesPerSecond(), 2.5);
  video.setTargetFrames(8);
  EXPECT_EQ(video.targetFrames(), 8);
  EXPECT_FALSE(video.targetFramesPerSecond());
  EXPECT_EQ(video, VideoProcessing::targetFramesSampling(8));
  EXPECT_NE(video, VideoProcessing::targetFramesSampling(9));
  video.setTargetFramesPerSecond(std::nullopt);
  EXPECT_EQ(video.targetFrames(), 8);
  video.setTargetFrames(std::nullopt);
  EXPECT_FALSE(video.sampling);
}

TEST(UserInputProcessing, Defaults) {
  UserInputProcessing p;
  EXPECT_EQ(p.audio.sampleRate, 48000.0);
  EXPECT_EQ(p.audio.channels, 1);
  EXPECT_EQ(asAudioFormatID(p.audio.audioFormat), 1819304813u);
  EXPECT_FALSE(p.resize || p.minPixels || p.maxPixels || p.video.sampling);
}

TEST(UserInputError, CasesAndTexts) {
  struct Case {
    UserInputError error;
    const char* caseName;
    const char* message;
  };
  const Case cases[] = {
      {UserInputError::unableToLoad("/tmp/x.png"), "unableToLoad",
       "Unable to load image from URL: /tmp/x.png."},
      {UserInputError::arrayError("bad"), "arrayError", "Error processing image array: bad."},
      {UserInputError::noAudioData("/tmp/v.mp4"), "noAudioData",
       "No audio data in file: /tmp/v.mp4"},
      {UserInputError::notImplemented(), "notImplemented",
       "This functionality is not implemented."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.caseName(), c.caseName);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // rendering() gives the case name with its quoted payload, unlike message(), which gives a
  // sentence.
  EXPECT_EQ(UserInputError::noAudioData("/a b").rendering(), "noAudioData(\"/a b\")");
}

TEST(UserInputMedia, MarkerCharactersAndPromptText) {
  EXPECT_EQ(UserInputImage::markerCharacters, "<>|[]");
  EXPECT_FALSE(UserInputImage::url("/a").labelMarkerCharacter());
  EXPECT_FALSE(UserInputImage::url("/a", "naïve café").labelMarkerCharacter());
  // The marker is found by its position in the label, past the multi-byte é, and not by the order
  // of the marker list: `>` comes before `<` here.
  EXPECT_EQ(UserInputImage::url("/a", "é>a<").labelMarkerCharacter(), '>');
  EXPECT_EQ(UserInputImage::promptText("x"), "[x]");
}

TEST(UserInputMediaDeathTest, FramesVideoHasNoAsset) {
  UserInputVideo urlVideo = UserInputVideo::url("/v.mp4");
  EXPECT_EQ(urlVideo.asAVAsset().url, "/v.mp4");
  // An empty frame list still makes a frames video.
  UserInputVideo frames = UserInputVideo::frames({});
  // The call ends the process, so EXPECT_DEATH runs it in a child process. The text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(frames.asAVAsset(),
               "calling asAVAsset\\(\\) on Video Input with VideoFames provided is unsupported and "
               "deprecated - please use MediaProcessing.asProcessedSequence\\(\\) instead");
}

}  // namespace
}  // namespace corlith
