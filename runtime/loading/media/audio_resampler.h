// Converting interleaved float audio to another channel count and sample rate. No MLX here.
#pragma once

#include <vector>

#include "runtime/loading/media/wav_decoder.h"

namespace corlith {

// Channels: to one channel by averaging; from one channel by copying it to every channel;
// otherwise the first channels are kept and missing ones are silent.
// Rate: band-limited interpolation (Blackman-windowed sinc, low-passed below the lower of
// the two Nyquist rates); the result has round(frames * outRate / inRate) frames.
// Requires outRate > 0 and outChannels >= 1.
std::vector<float> convertAudio(const DecodedAudio& audio, double outRate, int outChannels);

}  // namespace corlith
