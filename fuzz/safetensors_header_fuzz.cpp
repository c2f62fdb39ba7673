// A safetensors file as a model folder holds it: planning spans from its header, then the full
// check that stands in front of MLX's reader.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "runtime/loading/safetensors_header.h"
#include "runtime/loading/weight_loading_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  auto path = fuzz::scratchFile("weights.safetensors", fuzz::asText(data, size));
  if (auto spans = safetensorSpansInFileOrder(path)) {
    for (const auto& s : *spans)
      if (s.byteCount < 0) __builtin_trap();
  }
  try {
    validateSafetensorsFile(path);
  } catch (const WeightLoadingError&) {
  }
  return 0;
}
