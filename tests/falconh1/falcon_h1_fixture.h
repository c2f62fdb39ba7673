// A small runnable "falcon_h1" record (K = 4, I = 16, C = 24, in_proj rows 42) and the JSON it
// is read from, with keys replaced or added by an override object.
#pragma once

#include <string>

#include "models/hybrid/falcon_h1_configuration.h"
#include "platform/json/json.h"

namespace corlith::falconh1_test {

inline JSONValue tinyJSON(const std::string& overrides = "{}") {
  auto base = parseJSON(R"({"model_type": "falcon_h1", "vocab_size": 32, "hidden_size": 16,
    "intermediate_size": 24, "num_hidden_layers": 2, "num_attention_heads": 2,
    "num_key_value_heads": 1, "head_dim": 8, "mamba_d_ssm": 16, "mamba_n_heads": 2,
    "mamba_d_head": 8, "mamba_n_groups": 1, "mamba_d_state": 4, "mamba_d_conv": 4,
    "max_position_embeddings": 64})");
  JSONObject merged = base.asObject();
  const auto patch = parseJSON(overrides);
  for (const auto& [key, value] : patch.asObject()) merged.set(key, value);
  return merged;
}

inline FalconH1Configuration tinyConfiguration(const std::string& overrides = "{}") {
  return FalconH1Configuration::decode(tinyJSON(overrides));
}

}  // namespace corlith::falconh1_test
