/*
 * Builds a complete model folder from a vocabulary and a successor table: the configuration and
 * tokenizer files first, then weights computed directly rather than trained. The vocabulary size
 * also serves as the hidden width, so each token has an axis of its own in the hidden state. A
 * token's position in the vocabulary is its id in both the tokenizer and the weight matrices, and
 * this is what makes the scripted successor come out as the intended word.
 */
#include "scripted_model_folder.h"

#include <mlx/mlx.h>

#include <fstream>
#include <optional>
#include <unordered_map>

#include "platform/json/json.h"

namespace corlith::testing {

namespace mx = mlx::core;

namespace {
void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}
}  // namespace

void writeScriptedModelFolder(const std::filesystem::path& dir, const ScriptedModel& model) {
  std::filesystem::create_directories(dir);
  int v = static_cast<int>(model.vocabulary.size());
  std::unordered_map<std::string, int> ids;
  // A word listed twice keeps its last position here.
  for (int i = 0; i < v; ++i) ids[model.vocabulary[i]] = i;

  JSONObject config{{"model_type", "llama"},
                    {"hidden_size", v},
                    {"intermediate_size", 8},
                    {"num_hidden_layers", 1},
                    {"num_attention_heads", 1},
                    {"num_key_value_heads", 1},
                    {"head_dim", v},
                    {"rms_norm_eps", 1e-6},
                    {"rope_theta", 10000.0},
                    {"vocab_size", v},
                    {"tie_word_embeddings", false},
                    {"eos_token_id", 1},
                    {"max_position_embeddings", 4096}};
  writeText(dir / "config.json", writeJSON(JSONValue(config)));

  JSONObject vocab;
  for (int i = 0; i < v; ++i) vocab.set(model.vocabulary[i], i);
  // Splitting on whitespace alone keeps a word such as "/home/me/notes.txt" as one token. A
  // vocabulary entry that contains spaces can be generated but is not matched whole in a prompt.
  // Id 1 is fixed as "</s>" here and in the configuration, so the vocabulary must hold it at that
  // position.
  JSONObject tokenizer{
      {"version", "1.0"},
      {"added_tokens", JSONValue::array({JSONValue::object({{"id", 1},
                                                            {"content", "</s>"},
                                                            {"single_word", false},
                                                            {"lstrip", false},
                                                            {"rstrip", false},
                                                            {"normalized", false},
                                                            {"special", true}})})},
      {"normalizer", nullptr},
      {"pre_tokenizer", JSONValue::object({{"type", "WhitespaceSplit"}})},
      {"post_processor", nullptr},
      {"decoder", nullptr},
      {"model",
       JSONValue::object({{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}})}};
  writeText(dir / "tokenizer.json", writeJSON(JSONValue(tokenizer)));

  JSONObject tokConfig{{"eos_token", "</s>"}, {"unk_token", "<unk>"}};
  // Without a template the key is left out altogether, not written as null.
  if (model.chatTemplate) tokConfig.set("chat_template", *model.chatTemplate);
  writeText(dir / "tokenizer_config.json", writeJSON(JSONValue(tokConfig)));

  // The residual stream is the one-hot embedding; the head maps token i to next(i).
  std::vector<float> embed(v * v, 0.0f), head(v * v, 0.0f);
  // Row i has its only value at column i. The final RMS norm turns that 10 into about sqrt(v), for
  // example 3.16 with ten words, so the factor does not affect which token wins.
  for (int i = 0; i < v; ++i) embed[i * v + i] = 10.0f;
  // Rows are output tokens and columns input tokens. With ten words, a step from id 3 to id 4 sets
  // head[43], so after token 3 only logit 4 is above zero. A word missing from the vocabulary
  // makes at() throw.
  for (const auto& [from, to] : model.next) head[ids.at(to) * v + ids.at(from)] = 1.0f;
  auto zeros = [](int r, int c) { return mx::zeros({r, c}, mx::float32); };
  // Shapes are output by input, and the 8 must equal intermediate_size above.
  std::unordered_map<std::string, mx::array> w{
      {"model.embed_tokens.weight", mx::array(embed.data(), {v, v})},
      {"lm_head.weight", mx::array(head.data(), {v, v})},
      {"model.norm.weight", mx::ones({v})},
      {"model.layers.0.input_layernorm.weight", mx::ones({v})},
      {"model.layers.0.post_attention_layernorm.weight", mx::ones({v})},
      {"model.layers.0.self_attn.q_proj.weight", zeros(v, v)},
      {"model.layers.0.self_attn.k_proj.weight", zeros(v, v)},
      {"model.layers.0.self_attn.v_proj.weight", zeros(v, v)},
      {"model.layers.0.self_attn.o_proj.weight", zeros(v, v)},
      {"model.layers.0.mlp.gate_proj.weight", zeros(8, v)},
      {"model.layers.0.mlp.up_proj.weight", zeros(8, v)},
      {"model.layers.0.mlp.down_proj.weight", zeros(v, 8)}};
  mx::save_safetensors((dir / "model.safetensors").string(), w, {{"format", "mlx"}});
}

}  // namespace corlith::testing
