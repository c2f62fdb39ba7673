// Options for processing an input's media. Carried for the processors of vision and audio
// models; audio loading reads `audio`.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace corlith {

struct MediaSize {
  double width = 0;
  double height = 0;
  bool operator==(const MediaSize&) const = default;
};

struct VideoProcessing {
  struct TargetFrames {
    int count = 0;
    bool operator==(const TargetFrames&) const = default;
  };
  struct FramesPerSecond {
    double rate = 0;
    bool operator==(const FramesPerSecond&) const = default;
  };
  using SamplingMethod = std::variant<TargetFrames, FramesPerSecond>;

  std::optional<SamplingMethod> sampling;

  VideoProcessing() = default;
  explicit VideoProcessing(std::optional<SamplingMethod> sampling) : sampling(sampling) {}
  static VideoProcessing targetFramesSampling(int count) {
    return VideoProcessing(TargetFrames{count});
  }
  static VideoProcessing framesPerSecondSampling(double rate) {
    return VideoProcessing(FramesPerSecond{rate});
  }

  // Reads the count of a targetFrames sampling; writing a count sets that sampling, writing
  // absent clears only a targetFrames sampling.
  std::optional<int> targetFrames() const;
  void setTargetFrames(std::optional<int> count);
  // The same rule for a framesPerSecond sampling.
  std::optional<double> targetFramesPerSecond() const;
  void setTargetFramesPerSecond(std::optional<double> rate);

  bool operator==(const VideoProcessing&) const = default;
};

enum class AudioFormat { linearPCM };

// The four-character code of a format ('lpcm').
constexpr uint32_t asAudioFormatID(AudioFormat format) {
  (void)format;
  return (uint32_t('l') << 24) | (uint32_t('p') << 16) | (uint32_t('c') << 8) | uint32_t('m');
}

struct AudioProcessing {
  double sampleRate = 48000.0;
  int channels = 1;
  AudioFormat audioFormat = AudioFormat::linearPCM;
  bool operator==(const AudioProcessing&) const = default;
};

struct UserInputProcessing {
  std::optional<MediaSize> resize;
  VideoProcessing video;
  AudioProcessing audio;
  std::optional<int> minPixels;
  std::optional<int> maxPixels;
  bool operator==(const UserInputProcessing&) const = default;
};

}  // namespace corlith
