// The text-model type table: config.json "model_type" → creator. A family joins by adding its
// row in textModelTypeTable(); keys without a row are refused as unsupported model types.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/loading/language_model.h"
#include "runtime/loading/model_type_registry.h"

namespace corlith {

class JSONValue;

// config.json bytes → JSON value, read with JSON5 allowed; text that is not JSON is a
// DecodingError (dataCorrupted at the empty path).
JSONValue readConfigurationJSON(const std::string& configuration);

// The generic creator: decode Config from the whole file (Config::decode), validate it when it
// checks itself, build Model from it.
template <class Config, class Model>
ModelTypeRegistry::Creator create();

// "qwen3": the Qwen3 model, or the listwise reranker when "architectures" holds
// "JinaForRanking"; the rope settings are validated first in both cases.
std::shared_ptr<LanguageModel> createQwen3CompatibleModel(const std::string& configuration);

// Every row of the table.
std::map<std::string, ModelTypeRegistry::Creator> textModelTypeTable();

struct LLMTypeRegistry {
  // Built from the table on first use (thread-safe), shared by the whole process.
  static std::shared_ptr<ModelTypeRegistry> shared();
};

}  // namespace corlith
