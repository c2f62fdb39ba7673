// Which "model_type" values load as text models, and how (see type_registry.h).
#pragma once

#include <optional>
#include <string>

#include "runtime/loading/language_model.h"
#include "runtime/loading/type_registry.h"

namespace corlith {

struct LoRAModelMetadata;  // runtime/loading/lora_model.h

class ModelTypeRegistry : public TypeRegistry<LanguageModel> {
 public:
  using TypeRegistry::TypeRegistry;

  // The adapter metadata of the model the config.json bytes describe: a temporary model is
  // built (no weights read) under a fixed random seed, leaving the caller's random stream
  // where it was. Absent when that model takes no adapters. Decoding and creation errors pass
  // through.
  std::optional<LoRAModelMetadata> loraMetadata(const std::string& configurationData) const;
};

}  // namespace corlith
