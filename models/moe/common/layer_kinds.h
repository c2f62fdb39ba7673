// Per-layer kind lists ("layer_types", "mlp_layer_types", "layers_block_type"): each entry read
// against the spellings a family knows, so a kind the family cannot run is refused rather than
// run as some other kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corlith::layerkinds {

// One accepted spelling and the kind it names (families list both the current names and the
// older ones, e.g. "linear_attention" and "mamba").
using Spelling = std::pair<std::string_view, int>;

// The kind of every entry of the list under `key`. An entry no spelling matches throws
// ModelFactoryError::invalidConfiguration "<key>.<i>: Unknown layer type: <entry>"; a list
// that does not name exactly `layers` layers (when given) a DecodingError at `key`.
std::vector<int> decode(const std::vector<std::string>& list, const std::string& key,
                        const std::vector<Spelling>& spellings,
                        std::optional<int64_t> layers = std::nullopt);

// The index of the first entry equal to `kind`, or nullopt.
std::optional<int> first(const std::vector<int>& kinds, int kind);

}  // namespace corlith::layerkinds
