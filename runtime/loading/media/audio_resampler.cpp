/*
 * Converts decoded audio in two steps: channels are remixed first, then each output frame is
 * computed as a weighted sum of the input frames around its position in time. Equal rates or empty
 * audio end after the remix.
 */
#include "runtime/loading/media/audio_resampler.h"

#include <cmath>
#include <numbers>

namespace corlith {

namespace {

std::vector<float> remixChannels(const DecodedAudio& audio, int outChannels) {
  const int in = audio.channels;
  const size_t frames = audio.frameCount();
  if (in == outChannels) return audio.samples;
  std::vector<float> out(frames * size_t(outChannels), 0.0f);
  for (size_t f = 0; f < frames; ++f) {
    const float* src = audio.samples.data() + f * size_t(in);
    float* dst = out.data() + f * size_t(outChannels);
    if (outChannels == 1) {
      // Summing in double limits rounding error before the average is narrowed to float.
      double sum = 0;
      for (int c = 0; c < in; ++c) sum += src[c];
      dst[0] = float(sum / in);
    } else if (in == 1) {
      for (int c = 0; c < outChannels; ++c) dst[c] = src[0];
    } else {
      for (int c = 0; c < outChannels && c < in; ++c) dst[c] = src[c];
    }
  }
  return out;
}

double sinc(double x) {
  // The limit at zero is 1; the formula itself would divide zero by zero.
  if (std::abs(x) < 1e-12) return 1.0;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double blackman(double x) {  // x in [-1, 1]
  if (std::abs(x) >= 1.0) return 0.0;
  return 0.42 + 0.5 * std::cos(std::numbers::pi * x) + 0.08 * std::cos(2 * std::numbers::pi * x);
}

}  // namespace

std::vector<float> convertAudio(const DecodedAudio& audio, double outRate, int outChannels) {
  std::vector<float> mixed = remixChannels(audio, outChannels);
  const size_t inFrames = audio.frameCount();
  if (audio.sampleRate == outRate || inFrames == 0) return mixed;

  const double ratio = outRate / audio.sampleRate;
  const size_t outFrames = size_t(std::llround(double(inFrames) * ratio));
  // When downsampling, the lower cutoff widens the kernel: 48000 to 16000 Hz gives ratio and
  // cutoff 1/3 and a half width of 48 input samples.
  const double cutoff = std::min(1.0, ratio);  // of the input's Nyquist rate
  constexpr double kZeroCrossings = 16;
  const double halfWidth = kZeroCrossings / cutoff;  // in input samples
  const auto channels = size_t(outChannels);
  std::vector<float> out(outFrames * channels, 0.0f);
  std::vector<double> acc(channels);
  for (size_t n = 0; n < outFrames; ++n) {
    // The output frame's position in input frames: at ratio 1/3, frame 100 sits at 300 and uses
    // frames 252 to 348.
    const double t = double(n) / ratio;
    long first = long(std::ceil(t - halfWidth));
    long last = long(std::floor(t + halfWidth));
    // Clipping the window means that frames beyond either end count as silence.
    if (first < 0) first = 0;
    if (last > long(inFrames) - 1) last = long(inFrames) - 1;
    std::fill(acc.begin(), acc.end(), 0.0);
    for (long k = first; k <= last; ++k) {
      double d = t - double(k);
      // The factor cutoff offsets the wider kernel's larger sum, keeping the level about the same.
      double w = cutoff * sinc(cutoff * d) * blackman(d / halfWidth);
      const float* src = mixed.data() + size_t(k) * channels;
      for (size_t c = 0; c < channels; ++c) acc[c] += w * src[c];
    }
    for (size_t c = 0; c < channels; ++c) out[n * channels + c] = float(acc[c]);
  }
  return out;
}

}  // namespace corlith
