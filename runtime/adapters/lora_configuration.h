// The configuration of a LoRA or DoRA adapter, as "adapter_config.json" of an adapter folder
// holds it:
//
//   {"num_layers": 16, "fine_tune_type": "lora",
//    "lora_parameters": {"rank": 8, "scale": 20.0, "dropout": 0.0, "keys": ["self_attn.q_proj"]}}
//
// "dropout" is optional (0) and "keys" too (absent: the model's default targets).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith {

struct LoRAConfiguration {
  enum class FineTuneType { lora, dora };

  struct LoRAParameters {
    int rank = 8;
    float scale = 20.0f;
    float dropout = 0.0f;  // in [0, 1)
    // Paths relative to one transformer layer; absent means the model's defaults.
    std::optional<std::vector<std::string>> keys;

    // Refuses a rank below 1 ("lora_parameters.rank") and a dropout outside [0, 1)
    // ("lora_parameters.dropout", "LoRA dropout must be in the range [0, 1)"), both as
    // DecodingError::dataCorrupted.
    void validate() const;
    bool operator==(const LoRAParameters&) const = default;
  };

  // How many transformer layers, counted from the last, receive adapters (0 or more).
  int numLayers = 16;
  FineTuneType fineTuneType = FineTuneType::lora;
  LoRAParameters loraParameters;

  // Also refuses a negative "num_layers".
  void validate() const;

  // Decoding errors (DecodingError) name the failing key; an unknown "fine_tune_type" (letter
  // case counts) is refused.
  static LoRAConfiguration decode(const JSONValue& json);
  JSONValue encode() const;
  bool operator==(const LoRAConfiguration&) const = default;
};

// "lora" / "dora".
std::string fineTuneTypeName(LoRAConfiguration::FineTuneType type);

}  // namespace corlith
