/*
 * Checks how audio and image inputs turn into sample arrays and RGBA pixels. The helpers put WAV
 * files together byte by byte in memory, and a TempDir writes them to disk so that loading runs on
 * real files. Inputs are tiny or a plain tone, so the expected values can be worked out by hand.
 * Failing inputs are checked by case name and mostly by their full message.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "runtime/loading/user_input_error.h"
#include "runtime/loading/user_input_media.h"

namespace mx = mlx::core;

namespace corlith {
namespace {

// Owns one scratch directory and deletes it with its contents when destroyed, so the object has to
// outlive each load from a path it returned.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("corlith_input_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The temporary stream dies at the end of its statement, which flushes and closes the file
  // before the path is returned. Binary mode keeps newline bytes unchanged.
  std::filesystem::path file(const std::string& name, const std::string& bytes) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Copies the value's bytes in host order, which on a little-endian machine is the order RIFF
// needs: le<uint32_t>(100) gives 64 00 00 00 in hex.
template <typename T>
std::string le(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

// The size field counts the body alone, while an odd body is followed by a zero byte that keeps
// the next chunk on an even offset. For "abc" the size is 3 but the chunk takes 8 + 3 + 1 = 12
// bytes.
std::string chunk(const std::string& id, const std::string& body) {
  return id + le<uint32_t>(uint32_t(body.size())) + body +
         (body.size() % 2 ? std::string(1, '\0') : "");
}

std::string fmtChunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  // Bytes per frame, that is one sample for each channel: 2 channels of 16 bits give 4, and 44100
  // frames a second then give a byte rate of 176400.
  uint16_t align = uint16_t(channels * bits / 8);
  return chunk("fmt ", le(tag) + le(channels) + le(rate) + le<uint32_t>(rate * align) + le(align) +
                           le(bits));
}

// The RIFF size leaves out the 8 bytes of the tag and the size itself but counts "WAVE", hence the
// 4.
std::string wav(const std::string& chunks) {
  return "RIFF" + le<uint32_t>(uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

// One second of a 440 Hz tone, 16-bit stereo at 44.1 kHz; the right channel is scaled by `right`.
std::string stereoTone(double right) {
  std::string data;
  for (int i = 0; i < 44100; ++i) {
    double v = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0);
    data += le<int16_t>(int16_t(std::lround(v * 32767))) +
            le<int16_t>(int16_t(std::lround(right * v * 32767)));
  }
  // The odd-sized LIST chunk stands before the data, so the reader has to step over an unrelated
  // chunk and its padding byte to find the samples.
  return wav(fmtChunk(1, 2, 44100, 16) + chunk("LIST", "abc") + chunk("data", data));
}

// MLX arrays are lazy, so eval() must run before data() is read. The result is a copy that stays
// valid after the array is gone.
std::vector<float> values(const mx::array& a) {
  auto c = mx::astype(a, mx::float32);
  c.eval();
  return {c.data<float>(), c.data<float>() + c.size()};
}

TEST(AudioLoading, StereoWavBecomesMonoAtTheTargetRate) {
  TempDir dir;
  auto url = dir.file("tone.wav", stereoTone(1.0));
  for (double rate : {48000.0, 16000.0}) {
    auto samples = UserInputAudio::url(url).asMLXArray(AudioProcessing{.sampleRate = rate});
    ASSERT_EQ(samples.ndim(), 1);
    ASSERT_EQ(samples.dtype(), mx::float32);
    ASSERT_EQ(samples.size(), size_t(rate));
    auto v = values(samples);
    // Away from the edges the tone is reproduced at the new rate.
    double worst = 0;
    // Leaves out 200 samples at either end, where the resampler lacks neighbours on one side. At
    // 16000 Hz this compares samples 200 to 15799.
    for (size_t n = 200; n + 200 < v.size(); ++n) {
      double expected = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(n) / rate);
      worst = std::max(worst, std::abs(v[n] - expected));
    }
    EXPECT_LT(worst, 2e-3) << rate;
  }
  // Channels are averaged: opposite channels cancel.
  auto cancelled =
      values(UserInputAudio::url(dir.file("cancel.wav", stereoTone(-1.0))).asMLXArray());
  ASSERT_EQ(cancelled.size(), 48000u);
  for (float s : cancelled) ASSERT_LT(std::abs(s), 1e-3);
}

TEST(AudioLoading, KeepsChannelsInterleavedAndReadsEncodings) {
  TempDir dir;
  // Eight-bit samples are unsigned around 128: 0x80 gives 0, 0xff gives 127/128 and 0x00 gives -1.
  // The explicit length keeps the zero byte in the string.
  std::string pcm8 = wav(fmtChunk(1, 1, 8000, 8) + chunk("data", std::string("\x80\xff\x00", 3)));
  // Little-endian 24-bit values: 0x400000 is 4194304, which over 8388608 gives 0.5, and 0xc00000
  // must be sign-extended to give -0.5.
  std::string pcm24 =
      wav(fmtChunk(1, 1, 8000, 24) + chunk("data", std::string("\x00\x00\x40\x00\x00\xc0", 6)));
  std::string f32 = wav(fmtChunk(3, 2, 8000, 32) + chunk("data", le(0.25f) + le(-0.5f) + le(1.0f)));
  auto read = [&](const std::string& name, const std::string& bytes, int channels) {
    // The requested rate equals the file's, so the samples can be compared exactly, without
    // resampling error.
    return values(UserInputAudio::url(dir.file(name, bytes))
                      .asMLXArray(AudioProcessing{.sampleRate = 8000, .channels = channels}));
  };
  EXPECT_EQ(read("8.wav", pcm8, 1), (std::vector<float>{0.0f, 127.0f / 128.0f, -1.0f}));
  EXPECT_EQ(read("24.wav", pcm24, 1), (std::vector<float>{0.5f, -0.5f}));
  // The trailing half frame is dropped; stereo to mono averages, mono to stereo copies.
  EXPECT_EQ(read("f32.wav", f32, 2), (std::vector<float>{0.25f, -0.5f}));
  EXPECT_EQ(read("f32b.wav", f32, 1), (std::vector<float>{-0.125f}));
  EXPECT_EQ(read("8b.wav", pcm8, 2),
            (std::vector<float>{0.0f, 0.0f, 127.0f / 128.0f, 127.0f / 128.0f, -1.0f, -1.0f}));
}

TEST(AudioLoading, FailuresNameTheFile) {
  TempDir dir;
  auto expectError = [](const std::filesystem::path& url, const std::string& caseName,
                        const std::string& message) {
    try {
      UserInputAudio::url(url).asMLXArray();
      ADD_FAILURE() << "no error for " << url;
    } catch (const Error& e) {
      EXPECT_EQ(e.caseName(), caseName) << url;
      EXPECT_EQ(e.message(), message) << url;
    }
  };
  auto text = dir.file("notes.txt", "just some text, no audio at all");
  expectError(text, "noAudioData", "No audio data in file: " + text.string());
  auto noData = dir.file("nodata.wav", wav(fmtChunk(1, 1, 8000, 16)));
  expectError(noData, "noAudioData", "No audio data in file: " + noData.string());
  // The data chunk announces 100 bytes but only 2 follow. It is appended by hand because chunk()
  // would write the true size.
  auto truncated =
      dir.file("cut.wav", wav(fmtChunk(1, 1, 8000, 16)).append("data" + le<uint32_t>(100) + "ab"));
  expectError(truncated, "unableToLoad",
              "Unable to load image from URL: " + truncated.string() + ".");
  // The literal becomes a std::string up to its first zero byte, so the file holds just the four
  // letters "fLaC".
  auto flac = dir.file("a.flac", "fLaC\0\0\0\"");
  expectError(flac, "unsupportedFormat",
              "The file \"" + flac.string() +
                  "\" is not in a supported format: FLAC audio is not read, only WAV.");
  auto alaw = dir.file("alaw.wav", wav(fmtChunk(6, 1, 8000, 8) + chunk("data", "ab")));
  expectError(alaw, "unsupportedFormat",
              "The file \"" + alaw.string() +
                  "\" is not in a supported format: WAV encoding 6 with 8 bits per sample.");
  auto missing = std::filesystem::path("/nonexistent/corlith/a.wav");
  expectError(missing, "cannotOpen", "The file \"/nonexistent/corlith/a.wav\" couldn't be opened.");
}

TEST(AudioLoading, ArraySourceIsReturnedAsItIs) {
  auto samples = mx::arange(44100, mx::float32);
  // Rate and channel options are not applied to an array source: the 44100 samples stay 44100
  // rather than shrinking to 16000.
  auto out = UserInputAudio::array(samples).asMLXArray(
      AudioProcessing{.sampleRate = 16000, .channels = 2});
  EXPECT_EQ(out.shape(), mx::Shape{44100});
  EXPECT_TRUE(mx::array_equal(out, samples).item<bool>());
}

TEST(ImageConversion, NormalisedChannelsFirstArrayGetsScaledTransposedAndOpaque) {
  // 3 x 4 x 5: channel c, row y, column x holds (c * 20 + y * 5 + x) / 100.
  auto a = mx::divide(mx::reshape(mx::arange(60, mx::float32), {3, 4, 5}), mx::array(100.0f));
  auto image = UserInputImage::array(a).asCIImage();
  ASSERT_EQ(image.width, 5);
  ASSERT_EQ(image.height, 4);
  ASSERT_EQ(image.rgba->size(), 4u * 5u * 4u);
  // Pixels are stored row by row with 4 bytes each: px(2, 3, 1) reads byte (2 * 5 + 3) * 4 + 1 =
  // 53.
  auto px = [&](int y, int x, int c) { return int((*image.rgba)[size_t((y * 5 + x) * 4 + c)]); };
  EXPECT_EQ(px(0, 0, 0), 0);
  // Row 2, column 3 of channel 0 holds 0.13, and 0.13 * 255 = 33.15 is cut to 33.
  EXPECT_EQ(px(2, 3, 0), int(uint8_t(float(13) / 100 * 255)));
  EXPECT_EQ(px(2, 3, 1), int(uint8_t(float(33) / 100 * 255)));
  EXPECT_EQ(px(2, 3, 2), int(uint8_t(float(53) / 100 * 255)));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(px(y, x, 3), 255);
}

TEST(ImageConversion, ByteValuedChannelsLastArrayKeepsItsValues) {
  auto a = mx::astype(mx::reshape(mx::arange(2 * 2 * 4), {2, 2, 4}), mx::uint8);
  auto image = UserInputImage::array(a).asCIImage();
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 2);
  std::vector<uint8_t> expected(16);
  for (int i = 0; i < 16; ++i) expected[size_t(i)] = uint8_t(i);
  EXPECT_EQ(*image.rgba, expected);
}

TEST(ImageConversion, BadArraysAndFilesFailWithTheirTexts) {
  auto expectError = [](const UserInputImage& image, const std::string& caseName,
                        const std::string& message) {
    try {
      image.asCIImage();
      ADD_FAILURE() << "no error";
    } catch (const UserInputError& e) {
      EXPECT_EQ(e.caseName(), caseName);
      EXPECT_EQ(e.message(), message);
    }
  };
  expectError(UserInputImage::array(mx::zeros({4, 5})), "arrayError",
              "Error processing image array: array must have 3 dimensions: 2.");
  expectError(UserInputImage::array(mx::zeros({5, 6, 2})), "arrayError",
              "Error processing image array: channel dimension must be last and 3/4: [5, 6, 2].");
  expectError(UserInputImage::array(mx::zeros({2, 6, 5})), "arrayError",
              "Error processing image array: channel dimension must be last and 3/4: [2, 6, 5].");
  TempDir dir;
  auto text = dir.file("not.png", "not an image");
  expectError(UserInputImage::url(text), "unableToLoad",
              "Unable to load image from URL: " + text.string() + ".");
}

TEST(ImageConversion, ReadsImageFilesAsRGBA) {
  TempDir dir;
  // A 2 x 1 binary PPM: red, then blue.
  auto url = dir.file("two.ppm",
                      std::string("P6\n2 1\n255\n") + std::string("\xff\x00\x00\x00\x00\xff", 6));
  auto image = UserInputImage::url(url, "pixels").asCIImage();
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.height, 1);
  EXPECT_EQ(*image.rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
  UserInputVideoFrame frame(UserInputImage::url(url), MediaTime{1, 30});
  EXPECT_EQ(*frame.frame().rgba, *image.rgba);
  EXPECT_DOUBLE_EQ(frame.timeStamp.seconds(), 1.0 / 30);
}

}  // namespace
}  // namespace corlith

namespace corlith {
namespace {

TEST(ImageConversion, OutOfRangeValuesAreClampedAndEmptyArraysRefused) {
  // These are byte-range values, so 128 stays 128 while -5 and 300 are held to the ends of 0 to
  // 255.
  auto a = mx::reshape(mx::array({-5.0f, 300.0f, 128.0f}), {1, 1, 3});
  auto image = UserInputImage::array(a).asCIImage();
  EXPECT_EQ(*image.rgba, (std::vector<uint8_t>{0, 255, 128, 255}));
  try {
    // The channel dimension is valid here; it is the height of 0 that must be refused.
    UserInputImage::array(mx::zeros({0, 4, 3})).asCIImage();
    ADD_FAILURE() << "no error";
  } catch (const UserInputError& e) {
    EXPECT_EQ(e.caseName(), "arrayError");
  }
}

}  // namespace
}  // namespace corlith
