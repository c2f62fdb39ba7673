// The bundled SmolLM2-135M quantized at 4 and 8 bits on real text, its prompts' products on
// rounded activations against the float route. On int16 codes: the KL divergence from the float
// model no more than 3 % above the float route's, the logits within 2e-3 of the largest. On byte
// codes (4-bit weights): the KL divergence within the 3 % (about 1.4 % up); the logits move by
// about 3 % of the largest, printed. Skipped when the folder has not been made
// (scripts/setup_model.sh).
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "models/text_model_loading.h"
#include "platform/tokenizer/folder_tokenizer.h"
#include "runtime/nn/byte_activations.h"
#include "runtime/nn/quantize.h"

namespace mx = mlx::core;

namespace corlith::byte_activations_model_test {
namespace {

std::filesystem::path smollm2Folder() {
  if (const char* dir = std::getenv("CORLITH_SMOLLM2_DIR")) return dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/root") /
         ".cache/corlith/models/smollm2-135m-instruct";
}

// Plain prose, code and a list: about 400 tokens.
const char* const text =
    "The harbour town woke slowly that morning. Fishing boats came back with half their usual "
    "catch, and the market stalls opened late because the baker's van had broken down on the "
    "coast road. By ten o'clock the square was full anyway: children chasing gulls, two old men "
    "arguing about the tides, a tourist trying to photograph the lighthouse through the fog. "
    "Nobody seemed to mind the weather. It had rained for a week, and people had simply stopped "
    "expecting anything else.\n\n"
    "def moving_average(values, window):\n"
    "    if window <= 0:\n"
    "        raise ValueError('window must be positive')\n"
    "    total = 0.0\n"
    "    result = []\n"
    "    for i, v in enumerate(values):\n"
    "        total += v\n"
    "        if i >= window:\n"
    "            total -= values[i - window]\n"
    "        result.append(total / min(i + 1, window))\n"
    "    return result\n\n"
    "Shopping list for the weekend: flour, eggs, two lemons, a bag of rice, olive oil, tea, "
    "something for the cat, and batteries for the kitchen clock, which has been stuck at twenty "
    "past four since Tuesday. Remember to return the library books before Saturday noon, or the "
    "fine goes up again. The meeting about the new bridge was moved to Thursday evening; the "
    "council wants to hear from residents on both sides of the river before it decides whether "
    "the old stone arches can be repaired or must be replaced.";

constexpr int window = 48;  // rows of each prompt: within the route's 9-64

// The logits [window, vocabulary] of the model on each window of ids.
std::vector<mx::array> windowLogits(LanguageModel& model, const std::vector<int>& ids) {
  std::vector<mx::array> out;
  for (std::size_t start = 0; start + window <= ids.size(); start += window) {
    auto logits = model.callAsFunction(mx::array(ids.data() + start, {1, window}, mx::int32), {});
    out.push_back(mx::astype(mx::squeeze(logits, 0), mx::float32));
    mx::eval(out.back());
  }
  return out;
}

mx::array logSoftmax(const mx::array& logits) {
  return mx::subtract(logits, mx::logsumexp(logits, -1, true));
}

double meanKl(const std::vector<mx::array>& reference, const std::vector<mx::array>& other) {
  double sum = 0.0;
  int positions = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const auto p = logSoftmax(reference[i]), q = logSoftmax(other[i]);
    auto kl = mx::sum(mx::multiply(mx::exp(p), mx::subtract(p, q)), -1);
    sum += mx::sum(kl).item<float>();
    positions += kl.size();
  }
  return sum / positions;
}

TEST(ByteActivationsModel, SmolLM2TextStaysWithinTheFloatRoutesDivergence) {
  const auto folder = smollm2Folder();
  if (!std::filesystem::exists(folder / "model.safetensors"))
    GTEST_SKIP() << "no model folder at " << folder;
  auto tokenizer = tok::FolderTokenizer::load(folder, {});
  const std::vector<int> ids = tokenizer->encode(text, false);
  ASSERT_GE(ids.size(), static_cast<std::size_t>(6 * window));
  const auto reference = windowLogits(*loadTextModel(folder).model, ids);
  for (int bits : {4, 8}) {
    auto loaded = loadTextModel(folder);
    nn::quantize(*loaded.model, nn::QuantizationSpec{64, bits, "affine"});
    setPromptActivations(nn::PromptActivations::float32);
    const auto floats = windowLogits(*loaded.model, ids);
    double largest = 0.0;
    for (const auto& l : floats)
      largest = std::max(largest, static_cast<double>(mx::max(mx::abs(l)).item<float>()));
    const double klFloat = meanKl(reference, floats);
    for (auto route : {nn::PromptActivations::words, nn::PromptActivations::bytes}) {
      setPromptActivations(route);
      const auto rounded = windowLogits(*loaded.model, ids);
      const double kl = meanKl(reference, rounded);
      double furthest = 0.0;
      for (std::size_t i = 0; i < floats.size(); ++i)
        furthest = std::max(
            furthest, static_cast<double>(
                          mx::max(mx::abs(mx::subtract(rounded[i], floats[i]))).item<float>()));
      const bool words = route == nn::PromptActivations::words;
      std::printf(
          "SmolLM2 %d-bit, %s: KL from the float model %.6f on the float route, %.6f "
          "rounded (%.4f); largest change %.4f of %.2f\n",
          bits, words ? "int16 codes" : "byte codes", klFloat, kl, kl / klFloat, furthest, largest);
      EXPECT_LE(kl, 1.03 * klFloat) << bits << "-bit";
      if (words || bits == 8) {
        EXPECT_LE(furthest, 2e-3 * largest) << bits << "-bit";
      }
    }
    setPromptActivations(nn::PromptActivations::words);
  }
}

}  // namespace
}  // namespace corlith::byte_activations_model_test
