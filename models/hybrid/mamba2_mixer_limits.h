// The structural limits of a Mamba-2 mixer's sizes as a configuration names them, shared by the
// families that build Mamba2Mixer: a value the mixer cannot be built with is a DecodingError
// naming its key.
#pragma once

#include <cstdint>
#include <string>

namespace corlith::hybrid {

struct Mamba2MixerLimits {
  int64_t hiddenSize, heads, headDim, groups, stateSize, convKernel;
  std::string hiddenKey, headsKey, headDimKey, groupsKey, stateKey, convKey;
};

// Positive heads, head width, state size and kernel; groups dividing heads; in_proj
// (hidden × (2·I + 2·G·N + H)), the inner width and the convolution (C × K) within int32.
void checkMamba2MixerLimits(const Mamba2MixerLimits& m);

}  // namespace corlith::hybrid
