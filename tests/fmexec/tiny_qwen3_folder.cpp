/*
 * Writes a small but complete Qwen3 model folder: the configuration, the tokenizer, the chat
 * template and random weights. The size constants feed both the configuration and the tensor
 * shapes, so a change to one of them reaches both sides. Token ids are laid out by position, first
 * the byte spellings and then the markers, and have to agree with the id constants in the header.
 * Weights come from seeds counted up in call order, which makes the folder's numbers repeatable.
 */
#include "tiny_qwen3_folder.h"

#include <mlx/mlx.h>

#include "fm-executor/guided/grammar_vocab.h"
#include "platform/json/json.h"
#include "support/model_folder.h"

namespace corlith::test_fmexec {

namespace mx = mlx::core;

namespace {
// Four query heads of 16 fill the hidden size of 64. The two key/value heads give 32, so each of
// them serves two query heads.
constexpr int kHidden = 64, kLayers = 2, kIntermediate = 96, kHeads = 4, kKVHeads = 2,
              kHeadDim = 16;
// The bytes take ids 0 to 255 and the seven markers 256 to 262. Id 263 has an embedding row but no
// tokenizer entry.
constexpr int kVocab = 264;

// Only id, content and special vary. The other flags are off, so a marker is matched literally,
// with no surrounding blanks taken in and even inside a longer word.
JSONValue addedToken(int id, const std::string& content, bool special) {
  return JSONValue::object({{"id", id},
                            {"content", content},
                            {"single_word", false},
                            {"lstrip", false},
                            {"rstrip", false},
                            {"normalized", false},
                            {"special", special}});
}
}  // namespace

void writeTinyQwen3Folder(const std::filesystem::path& folder) {
  // Creates missing parents too, which the nested "models/tiny-qwen3" path needs, and accepts a
  // folder that already exists.
  std::filesystem::create_directories(folder);
  // With tied word embeddings the embedding matrix also serves as the output layer, which is why
  // no separate head weight is written below.
  JSONObject config{{"model_type", "qwen3"},
                    {"hidden_size", kHidden},
                    {"num_hidden_layers", kLayers},
                    {"intermediate_size", kIntermediate},
                    {"num_attention_heads", kHeads},
                    {"num_key_value_heads", kKVHeads},
                    {"head_dim", kHeadDim},
                    {"vocab_size", kVocab},
                    {"rms_norm_eps", 1e-6},
                    {"rope_theta", 10000.0},
                    {"max_position_embeddings", 8192},
                    {"tie_word_embeddings", true},
                    {"eos_token_id", kEndTokenID}};
  test_support::writeText(folder / "config.json", writeJSON(JSONValue(config)));

  JSONObject vocab;
  const auto& bytes = TokenizerVocabExtractor::byteLevelSpelling();
  // A spelling's position in the table becomes its token id.
  for (size_t i = 0; i < bytes.size(); ++i) vocab.set(bytes[i], static_cast<int>(i));
  // The order is fixed by the header's constants: "<think>" at index 3 gets 256 + 3 = 259,
  // kThinkStartID, and "</think>" gets 260, kThinkEndID. Inserting a marker before them would
  // shift both.
  std::vector<std::pair<std::string, bool>> markers = {
      {"<|endoftext|>", true}, {"<|im_start|>", true}, {"<|im_end|>", true},   {"<think>", false},
      {"</think>", false},     {"<tool_call>", false}, {"</tool_call>", false}};
  std::vector<JSONValue> added;
  for (size_t i = 0; i < markers.size(); ++i) {
    int id = kEndTokenID + static_cast<int>(i);
    // Each marker is entered in the vocabulary and in the added tokens under the same id, so both
    // lookups agree.
    vocab.set(markers[i].first, id);
    added.push_back(addedToken(id, markers[i].first, markers[i].second));
  }
  JSONObject byteLevel{{"type", "ByteLevel"},
                       {"add_prefix_space", false},
                       {"trim_offsets", true},
                       {"use_regex", true}};
  // The merge list is empty, so bytes are never joined: "Hi" becomes two tokens, and a prompt
  // takes one token per byte outside the markers. The same ByteLevel settings split text into
  // bytes and turn them back.
  JSONObject tokenizer{{"version", "1.0"},
                       {"added_tokens", JSONValue(added)},
                       {"normalizer", nullptr},
                       {"pre_tokenizer", byteLevel},
                       {"post_processor", nullptr},
                       {"decoder", byteLevel},
                       {"model", JSONValue::object({{"type", "BPE"},
                                                    {"vocab", vocab},
                                                    {"merges", JSONValue(JSONArray{})},
                                                    {"byte_fallback", false}})}};
  test_support::writeText(folder / "tokenizer.json", writeJSON(JSONValue(tokenizer)));

  // Tools are listed by name only. The flag is tested for being defined first, so leaving it out
  // acts like false. When it is on, the prompt ends with "<think>" and a newline after the
  // assistant header.
  std::string chatTemplate =
      "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
      "{% if tools %}<|im_start|>tools\n{% for t in tools %}{{ t.function.name }} {% endfor "
      "%}<|im_end|>\n{% endif %}"
      "<|im_start|>assistant\n{% if enable_thinking is defined and enable_thinking %}<think>\n{% "
      "endif %}";
  JSONObject tokenizerConfig{{"eos_token", "<|endoftext|>"}, {"chat_template", chatTemplate}};
  test_support::writeText(folder / "tokenizer_config.json", writeJSON(JSONValue(tokenizerConfig)));

  uint64_t draw = 7;
  // Every call uses the next seed, so tensors differ from one another but not between runs.
  // Reordering the calls below changes the weights. The factor scales the standard deviation to
  // 0.08.
  auto random = [&](mx::Shape shape) {
    return mx::multiply(mx::random::normal(shape, mx::float32, mx::random::key(draw++)),
                        mx::array(0.08f));
  };
  test_support::ArrayMap w;
  w.insert_or_assign("model.embed_tokens.weight", random({kVocab, kHidden}));
  // Norm scales of one leave the normalized values as they are.
  w.insert_or_assign("model.norm.weight", mx::ones({kHidden}));
  for (int l = 0; l < kLayers; ++l) {
    std::string p = "model.layers." + std::to_string(l) + ".";
    w.insert_or_assign(p + "input_layernorm.weight", mx::ones({kHidden}));
    w.insert_or_assign(p + "post_attention_layernorm.weight", mx::ones({kHidden}));
    // Shapes are output size first, then input size: 64 × 64 for the queries, 32 × 64 for keys and
    // values, and 64 × 64 back to the hidden size.
    w.insert_or_assign(p + "self_attn.q_proj.weight", random({kHeads * kHeadDim, kHidden}));
    w.insert_or_assign(p + "self_attn.k_proj.weight", random({kKVHeads * kHeadDim, kHidden}));
    w.insert_or_assign(p + "self_attn.v_proj.weight", random({kKVHeads * kHeadDim, kHidden}));
    w.insert_or_assign(p + "self_attn.o_proj.weight", random({kHidden, kHeads * kHeadDim}));
    // Sized by one head, not by the hidden size, because Qwen3 normalizes queries and keys per
    // head.
    w.insert_or_assign(p + "self_attn.q_norm.weight", mx::ones({kHeadDim}));
    w.insert_or_assign(p + "self_attn.k_norm.weight", mx::ones({kHeadDim}));
    w.insert_or_assign(p + "mlp.gate_proj.weight", random({kIntermediate, kHidden}));
    w.insert_or_assign(p + "mlp.up_proj.weight", random({kIntermediate, kHidden}));
    w.insert_or_assign(p + "mlp.down_proj.weight", random({kHidden, kIntermediate}));
  }
  test_support::writeModelFolder(folder, w);
}

}  // namespace corlith::test_fmexec
