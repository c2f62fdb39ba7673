// What a configuration resolver learns of a loaded model, and the resolver itself: a per-request
// adjustment of the configuration a model was loaded with.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/loading/model_configuration.h"
#include "runtime/loading/tokenizer.h"

namespace corlith {

struct ModelDescriptor {
  ModelDescriptor(std::string modelType, std::string modelId, std::optional<std::string> configData,
                  std::shared_ptr<const Tokenizer> tokenizer)
      : modelType(std::move(modelType)),
        modelId(std::move(modelId)),
        configData(std::move(configData)),
        tokenizer(std::move(tokenizer)) {}

  // The "model_type" of the folder's "config.json", or "".
  std::string modelType;
  std::string modelId;
  // The raw bytes of that "config.json"; absent without a folder or when it could not be read.
  std::optional<std::string> configData;
  std::shared_ptr<const Tokenizer> tokenizer;

  // Reads "config.json" of the configuration's folder: absent data for a hub configuration or an
  // unreadable file, "" as the type when the bytes do not decode (JSON5 accepted). Never throws.
  static ModelDescriptor make(const ModelConfiguration& configuration, std::string modelId,
                              std::shared_ptr<const Tokenizer> tokenizer);
};

// The bytes of "config.json" in the configuration's folder; absent for a hub configuration or a
// file that cannot be read. Never throws.
std::optional<std::string> folderConfigData(const ModelConfiguration& configuration);

class ModelConfigurationResolver {
 public:
  virtual ~ModelConfigurationResolver() = default;
  // Never fails, never waits.
  virtual ModelConfiguration resolve(const ModelConfiguration& configuration,
                                     const ModelDescriptor& descriptor) const = 0;
  // A new DefaultConfigurationResolver.
  static std::shared_ptr<const ModelConfigurationResolver> defaultResolver();
};

// Returns the configuration unchanged.
class DefaultConfigurationResolver : public ModelConfigurationResolver {
 public:
  ModelConfiguration resolve(const ModelConfiguration& configuration,
                             const ModelDescriptor&) const override {
    return configuration;
  }
};

}  // namespace corlith
