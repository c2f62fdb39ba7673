// The tiny folders of tests/gemma4/data (scripts/oracle/tiny_gemma4.py), 4-bit and float,
// against the oracle's logits for a 16-token prompt and 5 decode steps past the 6-token window:
// "gemma4_text" (dense, own head, proportional RoPE, 2 KV-shared layers) and the "gemma4"
// wrapper (K=V full layers, routed experts, tied head, tower tensors, nested vocabulary), the
// latter also rewritten as a flat "gemma4_text" folder; then a chunked prefill through prepare,
// and the tool call of the family's format.
#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include "models/gemma/gemma4_text.h"
#include "models/text_model_loading.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "runtime/generation/prefill_parameters.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_format_inference.h"
#include "runtime/tools/tool_call_processor.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using test_models::maxAbsDifference;

std::filesystem::path folder(const std::string& name) {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/gemma4/data" / name;
}

mx::array row(const std::vector<int>& tokens, size_t from, size_t to) {
  std::vector<int> part(tokens.begin() + from, tokens.begin() + to);
  return mx::array(part.data(), {1, static_cast<int>(part.size())}, mx::int32);
}

mx::array rows(const mx::array& a, int from, int to) {
  return mx::slice(a, {from, 0}, {to, a.shape(1)});
}

// The wrapper folder as a flat "gemma4_text" folder: its text settings at the top level, its
// text weights under "model.", towers and head copy left out.
std::filesystem::path writeTextFolder(const std::filesystem::path& target) {
  auto [arrays, metadata] = mx::load_safetensors((folder("gemma4") / "model.safetensors").string());
  test_support::ArrayMap text;
  const std::string prefix = "model.language_model.";
  for (const auto& [name, a] : arrays)
    if (name.starts_with(prefix)) text.emplace("model." + name.substr(prefix.size()), a);
  std::filesystem::create_directories(target);
  test_support::writeModelFolder(target, text);
  auto config = readJSON5File(folder("gemma4") / "config.json");
  JSONObject flat = config["text_config"].asObject();
  flat.set("quantization", config["quantization"]);
  test_support::writeText(target / "config.json", writeJSON(flat));
  return target;
}

mx::array promptThenDecode(LanguageModel& model, const std::vector<int>& tokens,
                           KVCacheList& cache) {
  std::vector<mx::array> out{mx::take(model.callAsFunction(row(tokens, 0, 16), cache), 0, 0)};
  for (size_t i = 16; i < tokens.size(); ++i)
    out.push_back(mx::take(model.callAsFunction(row(tokens, i, i + 1), cache), 0, 0));
  return mx::concatenate(out, 0);
}

TEST(Gemma4Oracle, QuantizedAndFloatFoldersMatchOracleOverPromptAndDecode) {
  test_support::ScratchFolder moeText;
  // Dense "gemma4_text"; the wrapper; and the wrapper's routed K=V model as "gemma4_text".
  for (const auto& source :
       {folder("gemma4_text"), folder("gemma4"), writeTextFolder(moeText / "moe")}) {
    const std::string name =
        source.filename().string() == "moe" ? "gemma4" : source.filename().string();
    auto ref = test_models::readReferenceLogits(folder(name) / "reference_logits.json");
    ASSERT_EQ(ref.prompt.size(), 21u);
    test_support::ScratchFolder scratch;
    test_models::writeFloatTwin(source, scratch / "fp32");
    for (const auto& path : {source, scratch / "fp32"}) {
      SCOPED_TRACE(path.string());
      auto loaded = loadTextModel(path);
      EXPECT_EQ(dynamic_cast<Gemma4Model*>(loaded.model.get()) != nullptr,
                source == folder("gemma4"));
      auto cache = loaded.model->newCache(nullptr);
      // Layers 0-3 own caches: sliding ones rotate within the window, layers 4 and 5 share.
      ASSERT_EQ(cache.size(), 4u);
      EXPECT_NE(dynamic_cast<RotatingKVCache*>(cache[0].get()), nullptr);
      EXPECT_EQ(dynamic_cast<RotatingKVCache*>(cache[2].get()), nullptr);
      auto logits = promptThenDecode(*loaded.model, ref.prompt, cache);
      ASSERT_EQ(logits.shape(), (mx::Shape{21, 256}));
      EXPECT_LT(maxAbsDifference(rows(logits, 0, 16), rows(ref.logits, 0, 16)), 1e-4f);
      EXPECT_LT(maxAbsDifference(rows(logits, 16, 21), rows(ref.logits, 16, 21)),
                test_models::kDecodePathTolerance);
      for (const auto& c : cache) EXPECT_EQ(c->offset(), 21);
    }
  }
}

TEST(Gemma4Oracle, ChunkedPrefillThenDecodeEqualsOracle) {
  for (const char* name : {"gemma4_text", "gemma4"}) {
    SCOPED_TRACE(name);
    auto ref = test_models::readReferenceLogits(folder(name) / "reference_logits.json");
    auto loaded = loadTextModel(folder(name));
    auto& model = *loaded.model;
    auto cache = model.newCache(nullptr);
    // Steps of 5 run the prompt in chunks past the window and leave a tail.
    auto prompt = mx::array(ref.prompt.data(), {16}, mx::int32);
    PrefillParameters prefill;
    prefill.stepSize = 5;
    auto prepared = model.prepare(LMInput(prompt), cache, std::nullopt, prefill);
    ASSERT_TRUE(prepared.isTokens());
    const int tail = static_cast<int>(prepared.tokens().tokens.size());
    ASSERT_GE(tail, 1);
    ASSERT_LT(tail, 16);
    EXPECT_EQ(cache[0]->offset(), 16 - tail);
    auto tailLogits = model.callAsFunction(mx::reshape(prepared.tokens().tokens, {1, tail}), cache);
    std::vector<mx::array> out{mx::take(tailLogits, 0, 0)};
    for (size_t i = 16; i < ref.prompt.size(); ++i)
      out.push_back(mx::take(model.callAsFunction(row(ref.prompt, i, i + 1), cache), 0, 0));
    EXPECT_LT(maxAbsDifference(mx::concatenate(out, 0), rows(ref.logits, 16 - tail, 21)),
              test_models::kDecodePathTolerance);
  }
}

TEST(Gemma4Oracle, ToolCallOfTheModelsFormatBecomesACall) {
  auto loaded = loadTextModel(folder("gemma4"));
  auto* conventions = dynamic_cast<const ChatConventionsProviding*>(loaded.model.get());
  ASSERT_NE(conventions, nullptr);
  ASSERT_EQ(conventions->toolCallFormat(), std::optional<ToolCallFormatName>("gemma4"));
  auto own = toolCallFormatFromRawValue(*conventions->toolCallFormat());
  auto format = resolveToolCallFormat(folder("gemma4"), own);
  ASSERT_EQ(format, std::optional(ToolCallFormat::gemma4));
  ToolCallProcessor processor(*format, std::nullopt);
  std::string text;
  // Split where a stream would: inside the tags and the escape marker.
  for (const char* chunk :
       {"Checking. <|tool", "_call>call:get_weather{city:<|\"", "|>Paris<|\"|>}", "<tool_call|>"})
    if (auto released = processor.processChunk(chunk)) text += *released;
  if (auto rest = processor.processEOS(true)) text += *rest;
  ASSERT_EQ(processor.toolCalls().size(), 1u);
  const auto& call = processor.toolCalls()[0];
  EXPECT_EQ(call.function.name, "get_weather");
  ASSERT_NE(call.function.arguments.find("city"), nullptr);
  EXPECT_EQ(call.function.arguments.find("city")->asString(), "Paris");
  EXPECT_EQ(text, "Checking. ");
}

}  // namespace
}  // namespace corlith
