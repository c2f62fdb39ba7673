/*
 * Reads and writes the sampling choice of a video through two optional views, one per variant
 * case. At most one view has a value at a time, because both share `sampling`.
 */
#include "runtime/loading/user_input_processing.h"

namespace corlith {

std::optional<int> VideoProcessing::targetFrames() const {
  if (sampling) {
    if (auto* t = std::get_if<TargetFrames>(&*sampling)) return t->count;
  }
  return std::nullopt;
}

void VideoProcessing::setTargetFrames(std::optional<int> count) {
  if (count) {
    // Replaces a rate too: at 2.0 frames per second, setting 8 leaves only the count 8, while
    // setting absent keeps the 2.0.
    sampling = TargetFrames{*count};
  } else if (targetFrames()) {
    sampling.reset();
  }
}

std::optional<double> VideoProcessing::targetFramesPerSecond() const {
  if (sampling) {
    if (auto* f = std::get_if<FramesPerSecond>(&*sampling)) return f->rate;
  }
  return std::nullopt;
}

void VideoProcessing::setTargetFramesPerSecond(std::optional<double> rate) {
  if (rate) {
    sampling = FramesPerSecond{*rate};
  } else if (targetFramesPerSecond()) {
    sampling.reset();
  }
}

}  // namespace corlith
