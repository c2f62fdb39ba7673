// The media values of a user input: images, videos, video frames and audio clips.
//
// MLX stays out of this header: array sources are held through a forward-declared
// `mlx::core::array`; callers that make or read them include mlx themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/loading/user_input_processing.h"

namespace mlx::core {
class array;
}

namespace corlith {

// Stand-in for the platform image: an RGBA bitmap, 8 bits per channel, sRGB, rows of
// width * 4 bytes. Pixels are shared, never changed.
struct PlatformImage {
  int width = 0;
  int height = 0;
  std::shared_ptr<const std::vector<uint8_t>> rgba;
};

// Stand-in for the platform media asset: the file it reads from.
struct MediaAsset {
  std::filesystem::path url;
};

// A rational media time: value / timescale seconds.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 1;
  double seconds() const { return timescale ? double(value) / double(timescale) : 0.0; }
};

// An MLX array held by reference (sources share it and never change it).
struct MediaArray {
  std::shared_ptr<const mlx::core::array> value;
  const mlx::core::array& get() const { return *value; }
};

class UserInputImage {
 public:
  using Source = std::variant<PlatformImage, std::filesystem::path, MediaArray>;

  UserInputImage(Source source, std::optional<std::string> label = std::nullopt)
      : source(std::move(source)), label(std::move(label)) {}
  static UserInputImage ciImage(PlatformImage image,
                                std::optional<std::string> label = std::nullopt);
  static UserInputImage url(std::filesystem::path url,
                            std::optional<std::string> label = std::nullopt);
  static UserInputImage array(mlx::core::array pixels,
                              std::optional<std::string> label = std::nullopt);

  // The characters vision models build their image placeholders from.
  static constexpr std::string_view markerCharacters = "<>|[]";
  // The first marker character of the label, scanning from its start.
  std::optional<char> labelMarkerCharacter() const;
  // How a label appears in a prompt: "[" + label + "]".
  static std::string promptText(const std::string& label) { return "[" + label + "]"; }

  // Throws UserInputError (unableToLoad for an unreadable file, arrayError for a bad array).
  PlatformImage asCIImage() const;

  Source source;
  std::optional<std::string> label;
};

class UserInputVideoFrame {
 public:
  UserInputVideoFrame(UserInputImage image, MediaTime timeStamp)
      : image(std::move(image)), timeStamp(timeStamp) {}
  UserInputVideoFrame(PlatformImage frame, MediaTime timeStamp)
      : image(UserInputImage::ciImage(std::move(frame))), timeStamp(timeStamp) {}
  // The frame's image converted; throws the conversion's UserInputError.
  PlatformImage frame() const { return image.asCIImage(); }

  UserInputImage image;
  MediaTime timeStamp;
};

class UserInputVideo {
 public:
  using Source = std::variant<MediaAsset, std::filesystem::path, std::vector<UserInputVideoFrame>>;

  explicit UserInputVideo(Source source) : source(std::move(source)) {}
  static UserInputVideo avAsset(MediaAsset asset) { return UserInputVideo(std::move(asset)); }
  static UserInputVideo url(std::filesystem::path url) { return UserInputVideo(std::move(url)); }
  static UserInputVideo frames(std::vector<UserInputVideoFrame> frames) {
    return UserInputVideo(std::move(frames));
  }

  // A frames source has no asset: asking for one stops the process.
  MediaAsset asAVAsset() const;

  Source source;
};

class UserInputAudio {
 public:
  using Source = std::variant<std::filesystem::path, MediaArray>;

  explicit UserInputAudio(Source source) : source(std::move(source)) {}
  static UserInputAudio url(std::filesystem::path url) { return UserInputAudio(std::move(url)); }
  static UserInputAudio array(mlx::core::array samples);

  // An array source as it is; a file decoded to interleaved float32 samples at the
  // processing's rate and channel count (audio_loading.cpp). Throws UserInputError or
  // MediaFileError.
  mlx::core::array asMLXArray(const AudioProcessing& processing = {}) const;

  Source source;
};

}  // namespace corlith
