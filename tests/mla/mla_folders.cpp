/*
 * Helpers that locate the small committed models, load their expected logits, rewrite a quantized
 * model in float form and check cached decoding against an uncached pass. Lookups by name go
 * through one path function, while the float rewrite takes whole paths so that its result can land
 * in a scratch folder. The decoding check runs one model both ways and compares single logit rows;
 * its cache is the only state, and each call moves it forward, so the tokens must be fed in order.
 */
#include "mla_folders.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include <algorithm>

#include "models/llm_model.h"
#include "models/tiny_folders.h"
#include "platform/json/json.h"
#include "runtime/cache/kv_cache.h"
#include "runtime/generation/prefill_parameters.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"

namespace corlith::test_mla {

namespace mx = mlx::core;
namespace fs = std::filesystem;

fs::path folder(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/mla/data" / name;
}

// Directory iteration has no fixed order, so the names are sorted to keep the parameterized tests
// in the same order everywhere. Plain files beside the folders are ignored.
std::vector<std::string> folderNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(CORLITH_SOURCE_DIR) / "tests/mla/data"))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool isQuantized(const std::string& name) {
  return readJSON5File(folder(name) / "config.json").find("quantization") != nullptr;
}

void writeFloatTwin(const fs::path& quantizedFolder, const fs::path& target) {
  auto config = readJSON5File(quantizedFolder / "config.json");
  const auto& q = config["quantization"];
  const int groupSize = static_cast<int>(q["group_size"].asInt()),
            bits = static_cast<int>(q["bits"].asInt());
  auto [arrays, metadata] = mx::load_safetensors((quantizedFolder / "model.safetensors").string());
  test_support::ArrayMap out;
  for (const auto& [name, a] : arrays) {
    // Scales and biases are used up together with the weight they belong to, so they get no entry
    // of their own.
    if (name.ends_with(".scales") || name.ends_with(".biases")) continue;
    std::string base = name.substr(0, name.size() - std::string(".weight").size());
    auto scales = arrays.find(base + ".scales");
    // The suffix test matters because base means something only for names that end in ".weight".
    // Casting the scales and biases makes the dequantized result float32. Everything else takes
    // the other branch, where floating arrays are cast to float32 and integer arrays are kept as
    // they are.
    if (name.ends_with(".weight") && scales != arrays.end())
      out.emplace(name, mx::dequantize(a, mx::astype(scales->second, mx::float32),
                                       mx::astype(arrays.at(base + ".biases"), mx::float32),
                                       groupSize, bits));
    else
      out.emplace(name, mx::issubdtype(a.dtype(), mx::floating) ? mx::astype(a, mx::float32) : a);
  }
  fs::create_directories(target);
  test_support::writeModelFolder(target, out);
  JSONObject plain;
  for (const auto& [k, v] : config.asObject())
    if (k != "quantization") plain.set(k, v);
  test_support::writeText(target / "config.json", writeJSON(plain));
}

// The prompt gains a batch axis so it can go straight into the model; the logits do not, so
// callers take batch 0 of the model's output before comparing.
Reference reference(const std::string& name) {
  auto [arrays, _] = mx::load_safetensors((folder(name) / "reference_logits.safetensors").string());
  return {mx::expand_dims(arrays.at("prompt"), 0), arrays.at("logits")};
}

float maxAbsDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

namespace {

// A negative position counts from the end: -1 on 16 positions gives 15. Only batch 0 is read.
mx::array row(const mx::array& logits, int position) {
  return mx::take(mx::take(logits, 0, 0), position < 0 ? logits.shape(1) + position : position, 0);
}

}  // namespace

void expectPrefillThenDecodeEqualsFullForward(LLMModel& model, const mx::array& prompt) {
  auto full = model.callAsFunction(prompt, {});
  auto cache = model.newCache(nullptr);
  PrefillParameters prefill;
  prefill.stepSize = 5;
  prefill.chunking = PrefillParameters::Chunking::remainder;
  // prepare gets a flat token list, so the batch axis comes off here and is put back for the
  // remaining tokens below.
  auto head = mx::slice(mx::take(prompt, 0, 0), {0}, {12});
  auto prepared = model.prepare(LMInput(head), cache, std::nullopt, prefill);
  ASSERT_TRUE(prepared.isTokens());
  auto rest = prepared.tokens().tokens;
  // However the prefill was cut up, the tokens already in the cache and those handed back must add
  // up to the 12 given.
  EXPECT_EQ(cache[0]->offset() + static_cast<int>(rest.size()), 12);
  auto last = model.callAsFunction(mx::expand_dims(rest, 0), cache);
  // The last of 12 tokens sits at position 11, so that is the row of the full pass to compare
  // with.
  EXPECT_LT(maxAbsDifference(row(last, -1), row(full, 11)), test_models::kDecodePathTolerance);
  // When token i goes in, the cache holds exactly i tokens. The step returns a single position,
  // hence row 0 against row i.
  for (int i = 12; i < 16; ++i) {
    auto token = mx::slice(prompt, {0, i}, {1, i + 1});
    auto step = model.callAsFunction(token, cache);
    EXPECT_LT(maxAbsDifference(row(step, 0), row(full, i)), test_models::kDecodePathTolerance)
        << "position " << i;
  }
  EXPECT_EQ(cache[0]->offset(), 16);
}

}  // namespace corlith::test_mla
