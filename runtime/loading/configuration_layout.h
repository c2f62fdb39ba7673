// config.json as the families decode it. Folders come in two layouts: the classic one of most
// published checkpoints (top-level "rope_theta", "rope_scaling", "partial_rotary_factor") and the
// one transformers 5 writes ("rope_parameters", per layer kind for families with two kinds, and
// non-finite numbers as {"__float__": "Infinity"}). This step maps the second onto the first, on
// the top level and on a nested "text_config", before any family reads the file, so a family
// decodes one layout with one meaning (docs/DEVIATIONS.md, "Configuration layouts").
//
// Where both spellings are present, the rotary settings follow the reference framework's own
// loading: a non-empty "rope_scaling" object is the rotary settings and "rope_parameters" is then
// dropped; inside the chosen object "rope_theta" and "partial_rotary_factor" win over the
// top-level keys; "rope_type" wins over "type". A layout the step cannot map onto keys the family
// reads (an unknown rotary type in "rope_parameters", an unknown layer kind, a kind whose
// settings the family has no key for) is ModelFactoryError::invalidConfiguration naming the key
// and the value, never a silent default. A classic "rope_scaling" object and values of the
// wrong kind are left to the family's own checks.
#pragma once

#include <string>

#include "platform/json/json_value.h"

namespace corlith {

// The normalised copy of a config.json value; a non-object passes through unchanged.
JSONValue normalizedConfiguration(const JSONValue& configuration);

// config.json bytes, read with JSON5 allowed, then normalised. Text that is not JSON is a
// DecodingError (dataCorrupted at the empty path).
JSONValue readNormalizedConfiguration(const std::string& configuration);

// {"__float__": "Infinity" | "-Infinity" | "NaN"} anywhere in the value replaced by the number;
// other objects with that one key stay as they are (as the reference framework leaves them).
JSONValue decodedFloatMarkers(const JSONValue& value);

}  // namespace corlith
