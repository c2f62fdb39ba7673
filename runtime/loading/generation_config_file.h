// What the runtime takes from a model folder's "generation_config.json": the end-of-sequence
// ids and the publisher's stop strings. The file is optional and forgiving.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "runtime/loading/resolved_model_configuration.h"
#include "runtime/loading/string_or_number.h"

namespace corlith {

struct GenerationConfigFile {
  std::optional<IntOrIntArray> eosTokenIds;
  // Union of "stop_strings" and "stop".
  std::set<std::string> stopStrings;

  GenerationConfigFile() = default;
  GenerationConfigFile(std::set<std::string> stopStrings,
                       std::optional<IntOrIntArray> eosTokenIds = std::nullopt)
      : eosTokenIds(std::move(eosTokenIds)), stopStrings(std::move(stopStrings)) {}

  // Fails (DecodingError) only for an "eos_token_id" that is neither an integer nor a list of
  // them; malformed stop keys contribute nothing.
  static GenerationConfigFile decode(const JSONValue& v);
  // "eos_token_id" when present; "stop_strings" (sorted) when not empty; never "stop".
  JSONValue encode() const;

  // The file in `modelDirectory`, or none when it is missing, unreadable or fails to decode:
  // a bad generation config never stops a model from loading.
  static std::optional<GenerationConfigFile> load(const std::filesystem::path& modelDirectory);

  bool operator==(const GenerationConfigFile&) const = default;
};

// The loader's merge into a resolved configuration: the file's ids (when it has the key, even an
// empty list) replace `configEOSTokenIds` (config.json's), and its stop strings are added. An
// ignored file (none) leaves config.json's ids and adds nothing.
void mergeGenerationConfig(ResolvedModelConfiguration& resolved,
                           const std::set<int64_t>& configEOSTokenIds,
                           const std::optional<GenerationConfigFile>& file);

// One key of `object` as a set of strings: a list of strings, else one string, else empty.
std::set<std::string> decodeStringSet(const JSONValue& object, std::string_view key);

}  // namespace corlith
