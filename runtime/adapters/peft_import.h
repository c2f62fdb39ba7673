// Adapters saved by the PEFT library: "adapter_config.json" with PEFT's keys and
// "adapter_model.safetensors" with PEFT's tensor names ("base_model.model.<path>.lora_A.weight",
// factors stored transposed). LoRAContainer::fromPEFT reads such a folder into an ordinary
// container; only plain LoRA is accepted, and the caller gives the layer count PEFT does not
// record.
//
// PEFT scales each module by alpha / r, or alpha / sqrt(r) with "use_rslora", where
// "rank_pattern" and "alpha_pattern" may give a module its own r and alpha. A container has one
// rank and one scale, so an adapter whose modules differ is imported exactly as it computes:
// the scale is 1, each module's scale is folded into its lora_b, and factors of a smaller rank
// are padded with zero rows and columns to the largest (the products are unchanged). Keys that
// add computation we do not build (a trained bias, extra saved modules, other LoRA variants)
// are refused with unsupportedAdapterType.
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
  bool useRSLoRA = false;                  // "use_rslora": scale alpha / sqrt(r)
  // "rank_pattern", "alpha_pattern": peft's regular expressions over a module's name from the
  // model's root, in the file's order; the first whose match ends the name after a dot (or is
  // the whole name) gives the module's r or alpha.
  std::vector<std::pair<std::string, int>> rankPattern;
  std::vector<std::pair<std::string, float>> alphaPattern;

  // The r, alpha and scale of the module at `path` ("model.layers.0.self_attn.q_proj").
  // DecodingError when a pattern is not a regular expression we can read.
  int rank(const std::string& path) const;
  float alpha(const std::string& path) const;
  float scale(const std::string& path) const;

  // DecodingError for a missing key, a wrong type, a dropout outside [0, 1)
  // ("PEFT LoRA dropout must be in the range [0, 1)") or an "r" (also one of "rank_pattern")
  // below 1.
  static PEFTAdapterConfiguration decode(const JSONValue& json);
  JSONValue encode() const;
};

// ModelAdapterError::unsupportedAdapterType "PEFT LORA with <key>=<value>" for the first key of
// a PEFT LoRA configuration that changes the computation in a way we do not build: "use_dora",
// "bias" other than "none", "lora_bias", "use_qalora", a non-empty "modules_to_save",
// "trainable_token_indices", "layer_replication", "target_parameters" or
// "alora_invocation_tokens", and any of "arrow_config", "kasa_config", "monteclora_config",
// "use_bdlora".
void refuseUnbuiltPEFTOptions(const JSONObject& config);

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
