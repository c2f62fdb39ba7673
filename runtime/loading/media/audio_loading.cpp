// Loading an audio input into samples at the processing's rate and channel count.
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>

#include "runtime/loading/media/audio_resampler.h"
#include "runtime/loading/media/wav_decoder.h"
#include "runtime/loading/user_input_error.h"
#include "runtime/loading/user_input_media.h"

namespace mx = mlx::core;

namespace corlith {

// An in-memory array is returned as it is, without resampling or remixing; only files are
// converted. The result for a file is one-dimensional, with channels interleaved.
mx::array UserInputAudio::asMLXArray(const AudioProcessing& processing) const {
  if (auto* samples = std::get_if<MediaArray>(&source)) return samples->get();
  const auto& url = std::get<std::filesystem::path>(source);
  // Written as a negated comparison so that NaN is refused as well as zero and negative rates.
  if (!(processing.sampleRate > 0) || !std::isfinite(processing.sampleRate) ||
      processing.channels < 1) {
    throw MediaFileError::unsupportedFormat(
        url, "cannot convert to " + std::to_string(processing.channels) + " channels at " +
                 std::to_string(processing.sampleRate) + " Hz");
  }
  DecodedAudio decoded = decodeWAVFile(url);
  std::vector<float> samples = convertAudio(decoded, processing.sampleRate, processing.channels);
  // MLX shapes hold int, so the count must fit before the cast below.
  if (samples.size() > size_t(INT32_MAX)) {
    throw MediaFileError::unsupportedFormat(url, "audio too long to load at once");
  }
  const int count = static_cast<int>(samples.size());
  // The constructor copies the samples, so the local vector may go.
  return mx::array(samples.data(), mx::Shape{count}, mx::float32);
}

}  // namespace corlith
