// Loading rotation-quantized checkpoints (config.json "quantization_config" with
// "quant_method": "paroquant", a Qwen3.5 architecture): the model comes from the caller's
// model-type registry, its rotated layers are swapped in, the weights come from the prepared
// checkpoint when it is current or from the folder's safetensors files converted to MLX's
// quantized layout, and the result is an ordinary model container.
//
//   if (paro::isParoQuantModel(folder))
//     auto container = paro::loadParoQuantModel(folder, *LLMTypeRegistry::shared(), loader);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/json_value.h"
#include "runtime/loading/message_generator.h"
#include "runtime/loading/model_configuration.h"
#include "runtime/loading/model_type_registry.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input_processor.h"
#include "runtime/nn/module.h"

namespace corlith {
class ModelContainer;
class ChatConventionsRegistry;
}  // namespace corlith

namespace corlith::paro {

struct ParoQuantConfig {
  int bits = 4;
  int groupSize = 128;  // both the quantization and the rotation group size
  int krot = 8;         // reported only: each layer's rounds come from its "theta"
  bool operator==(const ParoQuantConfig&) const = default;
};

// Never throws: a missing or unreadable config.json is false.
bool isParoQuantModel(const std::filesystem::path& directory);
// On the bytes alone: top-level "quantization_config"."quant_method" == "paroquant" and a
// supported entry in "architectures".
bool isSupportedParoQuantModel(const std::filesystem::path& directory,
                               const std::string& configData);
// None unless the bytes are an object with an object "quantization_config"; integer fields
// only, defaults otherwise.
std::optional<ParoQuantConfig> readParoQuantConfig(const std::string& configData);
// "text_config" entries copied to the top level, the top-level "model_type" kept.
JSONObject flattenParoQuantTextConfig(JSONObject object);
// "<path>.scales" present and "<path>.theta" absent.
bool isCheckpointQuantizedLayer(const std::string& path, const nn::WeightMap& weights);

// Chat template through the tokenizer; when the template fails, the string contents joined by
// a blank line, encoded with special tokens. Media are not used.
class ParoQuantInputProcessor : public UserInputProcessor {
 public:
  ParoQuantInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                          ModelConfiguration configuration,
                          std::shared_ptr<const MessageGenerator> messageGenerator);
  LMInput prepare(const UserInput& input) const override;

  const ModelConfiguration& configuration() const { return configuration_; }

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  ModelConfiguration configuration_;
  std::shared_ptr<const MessageGenerator> messageGenerator_;
};

// Blocking; run it where the model's MLX work runs. Throws ParoQuantError, the file system's,
// the JSON reader's, decoding, registry, weight-file, module-update and tokenizer errors. A
// fresh conversion starts a background write of the prepared checkpoint
// (waitForPreparedCheckpointWrites waits for it).
std::shared_ptr<ModelContainer> loadParoQuantModel(
    const std::filesystem::path& directory, const ModelTypeRegistry& typeRegistry,
    const TokenizerLoader& tokenizerLoader,
    std::optional<ToolCallFormat> toolCallFormat = std::nullopt);
// The same with a given conventions registry (tests).
std::shared_ptr<ModelContainer> loadParoQuantModel(const std::filesystem::path& directory,
                                                   const ModelTypeRegistry& typeRegistry,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   std::optional<ToolCallFormat> toolCallFormat,
                                                   const ChatConventionsRegistry& conventions);

}  // namespace corlith::paro
