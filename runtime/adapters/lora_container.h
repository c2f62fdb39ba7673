// A LoRA or DoRA adapter held as its configuration and its weights, and what it does to a
// model: loading replaces the targeted linear layers of the last `numLayers` blocks by adapter
// layers over the same base weights and loads the adapter weights; fusing folds them into
// plain layers; unloading puts plain layers over the base weights back.
//
// Adapter folder: "adapter_config.json" (LoRAConfiguration) and "adapters.safetensors", whose
// tensor names are full parameter paths from the model's root
// ("model.layers.3.self_attn.v_proj.lora_a"). Other files are ignored.
//
// Every operation runs on the caller's thread and changes the given model in place; the model
// must not be used elsewhere meanwhile.
#pragma once

#include <filesystem>

#include "runtime/adapters/lora_configuration.h"
#include "runtime/adapters/model_adapter.h"
#include "runtime/nn/module.h"

namespace corlith {

class LoRAContainer : public ModelAdapter {
 public:
  // Evaluates every array before keeping it.
  LoRAContainer(LoRAConfiguration configuration, nn::WeightMap parameters);

  // Reads an adapter folder: file errors, DecodingError for the configuration, weight-file
  // errors.
  static LoRAContainer from(const std::filesystem::path& directory);
  // Prepares a model for adapter training: freezes the whole model, puts fresh adapter layers
  // at the targets and keeps the model's trainable parameters (those of the new layers).
  // Throws ModelAdapterError::incompatibleModelType for a model without the LoRA contract.
  static LoRAContainer from(LanguageModel& model, const LoRAConfiguration& configuration);
  // Reads a folder saved by the PEFT library (peft_import.h).
  static LoRAContainer fromPEFT(const std::filesystem::path& directory, int numLayers);

  // incompatibleModelType, or ModuleError::unhandledKeys when a tensor names no parameter of
  // the adapted model (the adapter layers installed so far stay; unload removes them).
  void load(LanguageModel& model) const override;
  void fuse(LanguageModel& model) const override;
  // Does nothing on a model without the LoRA contract.
  void unload(LanguageModel& model) const override;

  // Writes the adapter folder (created when missing; both files replaced).
  void write(const std::filesystem::path& directory) const;

  LoRAConfiguration configuration;
  nn::WeightMap parameters;  // by dotted path from the model's root
};

inline constexpr const char* kAdapterConfigurationFile = "adapter_config.json";
inline constexpr const char* kAdapterWeightsFile = "adapters.safetensors";

}  // namespace corlith
