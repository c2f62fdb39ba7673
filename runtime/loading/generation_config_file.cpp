/*
 * Reads a model folder's end-of-sequence ids and stop strings and merges them into a resolved
 * configuration. load wraps decode and turns its exceptions into an absent result, which
 * mergeGenerationConfig treats as nothing to override.
 */
#include "runtime/loading/generation_config_file.h"

#include <system_error>

namespace corlith {

std::set<std::string> decodeStringSet(const JSONValue& object, std::string_view key) {
  const JSONValue* v = object.find(key);
  if (!v) return {};
  if (v->isString()) return {v->asString()};
  if (!v->isArray()) return {};
  std::set<std::string> out;
  for (const auto& e : v->asArray()) {
    // One element of another type discards the whole list: ["a", 3] gives an empty set, not {"a"}.
    if (!e.isString()) return {};
    out.insert(e.asString());
  }
  return out;
}

GenerationConfigFile GenerationConfigFile::decode(const JSONValue& v) {
  if (!v.isObject()) coding::mismatch("Dictionary", "", v);
  GenerationConfigFile file;
  // An explicit null counts as an absent key, so config.json's ids survive the merge.
  if (const JSONValue* ids = v.find("eos_token_id"); ids && !ids->isNull())
    file.eosTokenIds = IntOrIntArray::decode(*ids, "eos_token_id");
  file.stopStrings = decodeStringSet(v, "stop_strings");
  file.stopStrings.merge(decodeStringSet(v, "stop"));
  return file;
}

JSONValue GenerationConfigFile::encode() const {
  JSONObject out;
  if (eosTokenIds) out.set("eos_token_id", eosTokenIds->encode());
  if (!stopStrings.empty())
    out.set("stop_strings", JSONCoding<std::set<std::string>>::encode(stopStrings));
  return out;
}

void mergeGenerationConfig(ResolvedModelConfiguration& resolved,
                           const std::set<int64_t>& configEOSTokenIds,
                           const std::optional<GenerationConfigFile>& file) {
  // Ids are replaced, whereas stop strings already in `resolved` stay and are only added to.
  resolved.eosTokenIds = configEOSTokenIds;
  if (!file) return;
  if (file->eosTokenIds)
    resolved.eosTokenIds =
        std::set<int64_t>(file->eosTokenIds->values().begin(), file->eosTokenIds->values().end());
  resolved.stopStrings.insert(file->stopStrings.begin(), file->stopStrings.end());
}

std::optional<GenerationConfigFile> GenerationConfigFile::load(
    const std::filesystem::path& modelDirectory) {
  std::filesystem::path file = modelDirectory / "generation_config.json";
  // The error_code form reports a failed status check as false; the throwing form would escape,
  // being outside the try block.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  try {
    return decode(readJSON5File(file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corlith
