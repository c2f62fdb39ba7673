// Small random-weight models of the mixed-window families for the dense_window tests: hidden 32,
// 2 heads of 16, one KV head, vocab 64, 8 layers and window 3 where they have layer kinds.
#pragma once

#include <gtest/gtest.h>
#include <mlx/random.h>

#include <map>
#include <memory>
#include <string>

#include "models/llm_model.h"
#include "models/model_type_table.h"
#include "platform/json/json.h"

namespace corlith::test_window {

// The record of each family, small (OLMo 2 with 2 layers).
inline const std::map<std::string, std::string> kSmall = {
    {"olmo2", R"({"hidden_size":32,"num_hidden_layers":2,"intermediate_size":64,
      "num_attention_heads":2,"num_key_value_heads":1,"rms_norm_eps":1e-5,"vocab_size":64})"},
    {"olmo3", R"({"hidden_size":32,"num_hidden_layers":8,"intermediate_size":64,
      "num_attention_heads":2,"num_key_value_heads":1,"rms_norm_eps":1e-5,"vocab_size":64,
      "max_position_embeddings":4096,"sliding_window":3,
      "rope_scaling":{"rope_type":"linear","factor":2.0}})"},
    {"mistral3", R"({"hidden_size":32,"num_hidden_layers":8,"intermediate_size":64,
      "num_attention_heads":2,"num_key_value_heads":1,"rms_norm_eps":1e-5,"vocab_size":64,
      "sliding_window":3,"layer_types":["sliding_attention","full_attention","sliding_attention",
      "full_attention","sliding_attention","sliding_attention","full_attention","sliding_attention"],
      "rope_parameters":{"rope_theta":50000.0,"llama_4_scaling_beta":0.3,
      "original_max_position_embeddings":4}})"},
    {"exaone4", R"({"hidden_size":32,"num_hidden_layers":8,"intermediate_size":64,
      "num_attention_heads":2,"num_key_value_heads":1,"head_dim":16,"rms_norm_eps":1e-5,
      "vocab_size":64,"max_position_embeddings":4096,"rope_theta":10000.0,
      "tie_word_embeddings":false,"sliding_window":3,"sliding_window_pattern":"LLLG"})"},
};

// Keys in `changes` replace the family's keys whole, with no merging of nested values:
// {"sliding_window":6} alters that one number, while a "layer_types" list takes the place of the
// entire old list. A family absent from kSmall makes `at` throw.
inline std::string with(const std::string& type, const std::string& changes) {
  JSONObject out = parseJSON(kSmall.at(type)).asObject();
  // The parsed value needs a name: a range-for does not reliably keep alive the temporary that
  // asObject() was called on, so an inline parse could leave the loop reading a destroyed object.
  auto extra = parseJSON(changes);
  for (const auto& [k, v] : extra.asObject()) out.set(k, v);
  return writeJSON(out);
}

inline std::shared_ptr<LLMModel> build(const std::string& type, const std::string& changes) {
  // Reseeding on each call makes the random weights depend on the record alone, not on which tests
  // ran before.
  mlx::core::random::seed(37);
  auto model = std::dynamic_pointer_cast<LLMModel>(
      LLMTypeRegistry::shared()->createModel(with(type, changes), type));
  // gtest's ASSERT macros need a function returning void, so a failed cast is recorded here as a
  // failure and the null pointer still goes back to the caller.
  EXPECT_TRUE(model);
  return model;
}

}  // namespace corlith::test_window
