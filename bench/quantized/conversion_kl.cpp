// How far a converted model's next-token distributions are from its float source's: the mean
// KL divergence KL(float || converted) over the last `positions` of a window of `tokens` tokens
// of a text, each model run once over the window. The first folder's tokenizer reads the text.
//
//   conversion_kl <float-folder> <converted-folder> <text-file> [--tokens 400] [--positions 200]
//
// Prints one JSON object: mean, median, 99th percentile and largest KL (nats), the share of
// positions whose most likely token is the same, the token counts and the converted folder's
// bytes (all files).
#include <mlx/mlx.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/text_model_loading.h"
#include "platform/error/error.h"
#include "platform/tokenizer/folder_tokenizer.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace corlith;

namespace {

// Log-probabilities [positions, vocabulary] of the window's last `positions` predictions.
mx::array logProbabilities(const fs::path& folder, const std::vector<int>& window, int positions) {
  auto loaded = loadTextModel(folder);
  auto tokens = mx::array(window.data(), {1, static_cast<int>(window.size())}, mx::int32);
  auto logits = mx::astype(mx::take(loaded.model->callAsFunction(tokens, {}), 0, 0), mx::float32);
  int n = logits.shape(0);
  logits = mx::slice(logits, {n - positions, 0}, {n, logits.shape(1)});
  auto out = mx::subtract(logits, mx::logsumexp(logits, -1, true));
  mx::eval(out);
  return out;
}

int64_t folderBytes(const fs::path& folder) {
  int64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) total += static_cast<int64_t>(entry.file_size());
  return total;
}

constexpr const char* kUsage =
    "usage: conversion_kl <float-folder> <converted-folder> <text-file> [--tokens N] [--positions "
    "N]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = corlith::tools::answerHelpOrVersion(argc, argv, "conversion_kl", kUsage))
    return *status;
  std::vector<std::string> positional;
  int tokenCount = 400, positions = 200;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--tokens" || arg == "--positions") && i + 1 < argc)
      (arg == "--tokens" ? tokenCount : positions) = std::atoi(argv[++i]);
    else if (arg.starts_with("--"))
      return usage();
    else
      positional.push_back(arg);
  }
  if (positional.size() != 3 || positions < 1 || tokenCount <= positions) return usage();
  try {
    std::ifstream in(positional[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto tokenizer = tok::FolderTokenizer::load(positional[0], {});
    auto ids = tokenizer->encode(text.str(), false);
    if (static_cast<int>(ids.size()) < tokenCount) {
      std::fprintf(stderr, "conversion_kl: the text has %zu tokens, fewer than %d\n", ids.size(),
                   tokenCount);
      return 1;
    }
    ids.resize(tokenCount);

    auto reference = logProbabilities(positional[0], ids, positions);
    auto converted = logProbabilities(positional[1], ids, positions);
    auto kl = mx::sum(mx::multiply(mx::exp(reference), mx::subtract(reference, converted)), -1);
    auto same = mx::equal(mx::argmax(reference, -1), mx::argmax(converted, -1));
    mx::eval(kl, same);
    std::vector<float> values(kl.data<float>(), kl.data<float>() + positions);
    double mean = 0;
    for (float v : values) mean += v;
    mean /= positions;
    std::sort(values.begin(), values.end());
    int agree = mx::sum(mx::astype(same, mx::int32)).item<int>();
    std::printf(
        "{\"mean_kl\": %.5f, \"median_kl\": %.5f, \"p99_kl\": %.5f, \"max_kl\": %.5f, "
        "\"top1_agreement\": %.4f, "
        "\"tokens\": %d, \"positions\": %d, \"converted_bytes\": %lld}\n",
        mean, values[positions / 2], values[std::min(positions - 1, positions * 99 / 100)],
        values.back(), double(agree) / positions, tokenCount, positions,
        static_cast<long long>(folderBytes(positional[1])));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "conversion_kl: %s\n", describeError(e).c_str());
    return 1;
  }
}
