// A small Gemma 3n text configuration for the unit tests, as JSON (all 27 keys) and decoded.
#pragma once

#include <string>

#include "models/gemma/gemma3n_configuration.h"
#include "platform/json/json.h"

namespace corlith::gemma3n_test {

// 4 layers [s, s, s, f], none shared, 2 streams, hidden 32, window 4; `edit` changes the object
// before decoding.
inline JSONObject tinyText() {
  return parseJSON(R"({
    "model_type": "gemma3n_text", "hidden_size": 32, "num_hidden_layers": 4,
    "intermediate_size": 48, "num_attention_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-6,
    "vocab_size": 40, "num_key_value_heads": 1, "num_kv_shared_layers": 0,
    "vocab_size_per_layer_input": 30, "sliding_window": 4, "max_position_embeddings": 128,
    "rope_local_base_freq": 10000.0, "rope_theta": 1000000.0, "final_logit_softcapping": 30.0,
    "layer_types": ["sliding_attention", "sliding_attention", "sliding_attention", "full_attention"],
    "hidden_size_per_layer_input": 8, "altup_num_inputs": 2, "altup_coef_clip": 120.0,
    "altup_correct_scale": true, "altup_active_idx": 0, "laurel_rank": 4
  })")
      .asObject();
}

inline Gemma3nTextConfiguration decoded(const JSONObject& object) {
  return Gemma3nTextConfiguration::decode(JSONValue(object));
}

inline JSONValue layerTypes(std::initializer_list<const char*> types) {
  JSONArray out;
  for (const char* t : types) out.push_back(std::string(t));
  return out;
}

}  // namespace corlith::gemma3n_test
