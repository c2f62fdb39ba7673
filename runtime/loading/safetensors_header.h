// Reading a safetensors header: an 8-byte little-endian length, a JSON object mapping each
// tensor name to "dtype", "shape" and "data_offsets" (relative to the end of the header), and
// an optional "__metadata__" map of strings; then the data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corlith {

struct SafetensorSpan {
  std::string name;
  int64_t byteCount = 0;  // end minus begin offset of the tensor's data
  bool operator==(const SafetensorSpan&) const = default;
};

// The header's bounds for planning.
inline constexpr uint64_t kMaxPlannedHeaderLength = uint64_t(1) << 29;

// The tensors in the order of their data in the file, for planning parallel reads. Absent when
// the file can't be opened or its header can't be planned from (too short, length 0 or above
// 2^29, truncated, not a JSON object, an entry without valid "data_offsets"). Only the
// offsets are read here; validateSafetensorsFile checks the rest.
std::optional<std::vector<SafetensorSpan>> safetensorSpansInFileOrder(
    const std::filesystem::path& file);

// The check in front of MLX's reader, so a bad file is an error and never a read past the end:
// the header length fits the file, the header is a JSON object, every tensor has a known
// "dtype", a "shape" of non-negative integers and "data_offsets" [begin, end] with begin <= end
// within the data section, end - begin equals the element count times the element size, the
// tensors' byte ranges do not overlap, and "__metadata__", when present, maps text to text.
// Throws WeightLoadingError::malformedSafetensors or unreadableFile. Returns every tensor's
// "dtype" by name (MLX's reader hands 8-bit float tensors over as uint8 codes; this tells them
// apart).
std::unordered_map<std::string, std::string> validateSafetensorsFile(
    const std::filesystem::path& file);

}  // namespace corlith
