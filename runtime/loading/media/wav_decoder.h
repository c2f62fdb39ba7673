// Decoding WAV files (RIFF/RF64 WAVE: integer PCM of 8, 16, 24 or 32 bits, float of 32 or 64
// bits, plain or extensible headers) into interleaved float samples. No MLX here.
#pragma once

#include <filesystem>
#include <vector>

namespace corlith {

struct DecodedAudio {
  double sampleRate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, frames * channels

  size_t frameCount() const { return channels ? samples.size() / size_t(channels) : 0; }
};

// Throws MediaFileError when the file cannot be opened or is an audio format that is not read
// here, UserInputError::noAudioData when it holds no audio, and UserInputError::unableToLoad
// when its audio data is cut short.
DecodedAudio decodeWAVFile(const std::filesystem::path& url);

}  // namespace corlith
