// Adapters saved by the PEFT library: "adapter_config.json" with PEFT's keys and
// "adapter_model.safetensors" with PEFT's tensor names ("base_model.model.<path>.lora_A.weight",
// factors stored transposed). LoRAContainer::fromPEFT reads such a folder into an ordinary
// container; only plain LoRA is accepted, and the caller gives the layer count PEFT does not
// record.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json_value.h"
#include "runtime/nn/module.h"

namespace corlith {

struct PEFTAdapterConfiguration {
  std::string peftType = "LORA";           // "peft_type"
  int r = 0;                               // "r", required
  float loraAlpha = 0;                     // "lora_alpha", required
  float loraDropout = 0;                   // "lora_dropout", in [0, 1)
  std::vector<std::string> targetModules;  // "target_modules", required (entries unused)
  bool useDora = false;                    // "use_dora"

  // DecodingError for a missing key, a wrong type, a dropout outside [0, 1)
  // ("PEFT LoRA dropout must be in the range [0, 1)") or an "r" below 1.
  static PEFTAdapterConfiguration decode(const JSONValue& json);
  JSONValue encode() const;
};

// PEFT names to ours: the factors only (".lora_A.weight" → ".lora_a", ".lora_B.weight" →
// ".lora_b"), without a leading "base_model.model.", transposed. Gives the renamed tensors and
// the sorted, distinct layer-relative module paths they adapt.
std::pair<nn::WeightMap, std::vector<std::string>> renamePEFTWeights(const nn::WeightMap& weights);

// "model.layers.12.self_attn.v_proj" → "self_attn.v_proj": what follows the first piece
// "layers" (not the first piece itself) that is followed by an integer piece; none when there
// is no such piece or nothing follows the integer.
std::optional<std::string> stripLayerPrefix(const std::string& path);

inline constexpr const char* kPEFTWeightsFile = "adapter_model.safetensors";

}  // namespace corlith
