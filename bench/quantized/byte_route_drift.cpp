// How far short prompts on byte codes (CORLITH_PROMPT_ACTIVATIONS=bytes) move results from the
// float route, as figures for choosing the default route:
//
//   byte_route_drift products                    a table of Gaussian 4-bit products
//   byte_route_drift models <folder>... [--rows N,...]   model folders' logits
//
// products: random normal inputs and weights, the weights quantized (affine 4 bits), each shape
// and group size run on both routes; max |difference| / max |float route's output|.
// models: each folder's logits for a prompt of N rows (16 and 48 by default, fixed token ids
// below 32), both routes, the same ratio over every position; a folder that does not load as a
// text model is named with its error. Identical logits mean no product of the folder took the
// byte route (its widths are not multiples of 64, say). The last column is the same ratio for
// int16 codes (CORLITH_PROMPT_ACTIVATIONS=words), whose rounding is 258 times finer: what a
// model does to a small error in its products.
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "models/text_model_loading.h"
#include "runtime/nn/byte_activations.h"
#include "runtime/nn/quantized_matmul.h"
#include "tools/program_options.h"

namespace mx = mlx::core;
using namespace corlith;

namespace {

constexpr const char* kUsage = R"(usage: byte_route_drift products
       byte_route_drift models <folder>... [--rows N,...]

max |byte route - float route| / max |float route| for Gaussian 4-bit products and for model
folders' logits on short prompts (16 and 48 rows unless --rows says otherwise; the int16
route's ratio beside it).
)";

// max |a - b| and max |a| over every element.
std::pair<float, float> drift(const mx::array& a, const mx::array& b) {
  auto d = mx::max(mx::abs(mx::subtract(a, b)));
  auto m = mx::max(mx::abs(a));
  mx::eval(d, m);
  return {d.item<float>(), m.item<float>()};
}

mx::array onRoute(nn::PromptActivations route, auto&& run) {
  nn::setPromptActivations(route);
  mx::array out = mx::astype(run(), mx::float32);
  mx::eval(out);
  return out;
}

int products() {
  struct Shape {
    int M, N, K;
  };
  const Shape shapes[] = {{9, 576, 576},    {16, 1536, 576}, {16, 576, 1536},
                          {32, 2048, 2048}, {48, 640, 640},  {64, 2048, 8192}};
  std::printf(
      "| M | N | K | group | max abs diff | max abs output | ratio "
      "|\n|---|---|---|---|---|---|---|\n");
  for (const Shape& s : shapes)
    for (int group : {32, 64, 128}) {
      if (s.K % group != 0) continue;
      auto key = mx::random::key(static_cast<std::uint64_t>(s.M * 131 + s.K + group));
      auto keys = mx::random::split(key);
      auto x = mx::random::normal({s.M, s.K}, mx::float32, 0.0f, 1.0f, keys.first);
      auto w = mx::random::normal({s.N, s.K}, mx::float32, 0.0f, 1.0f, keys.second);
      auto q = mx::quantize(w, group, 4, "affine");
      auto run = [&] { return nn::quantizedMatmul(x, q[0], q[1], q[2], true, group, 4, "affine"); };
      auto floats = onRoute(nn::PromptActivations::float32, run);
      auto bytes = onRoute(nn::PromptActivations::bytes, run);
      auto [d, m] = drift(floats, bytes);
      std::printf("| %d | %d | %d | %d | %.4g | %.4g | %.2e |\n", s.M, s.N, s.K, group, d, m,
                  d / m);
    }
  return 0;
}

int models(const std::vector<std::string>& folders, const std::vector<int>& rows) {
  std::printf(
      "| folder | rows | max abs diff | max abs logit | ratio | int16 codes' ratio |\n"
      "|---|---|---|---|---|---|\n");
  for (const std::string& folder : folders) {
    try {
      auto loaded = loadTextModel(folder);
      for (int L : rows) {
        std::vector<int> ids(static_cast<std::size_t>(L));
        for (int i = 0; i < L; ++i) ids[static_cast<std::size_t>(i)] = (5 * i + 1) % 32;
        auto run = [&] {
          return loaded.model->callAsFunction(mx::array(ids.data(), {1, L}, mx::int32), {});
        };
        auto floats = onRoute(nn::PromptActivations::float32, run);
        auto bytes = onRoute(nn::PromptActivations::bytes, run);
        auto words = onRoute(nn::PromptActivations::words, run);
        auto [d, m] = drift(floats, bytes);
        const float dw = drift(floats, words).first;
        std::printf("| %s | %d | %.4g | %.4g | %.2e | %.2e |\n",
                    std::filesystem::path(folder).filename().c_str(), L, d, m, d / m, dw / m);
      }
    } catch (const std::exception& e) {
      std::string what = e.what();
      std::replace(what.begin(), what.end(), '\n', ' ');
      std::printf("| %s | - | not loaded: %s | | | |\n",
                  std::filesystem::path(folder).filename().c_str(), what.substr(0, 120).c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = tools::answerHelpOrVersion(argc, argv, "byte_route_drift", kUsage))
    return *status;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "products") return products();
  if (what == "models") {
    std::vector<std::string> folders;
    std::vector<int> rows{16, 48};
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--rows" && i + 1 < argc) {
        rows.clear();
        std::string list = argv[++i];
        for (std::size_t at = 0; at < list.size();) {
          const std::size_t comma = std::min(list.find(',', at), list.size());
          const int n = std::atoi(list.substr(at, comma - at).c_str());
          if (n < 1) {
            std::fprintf(stderr, "--rows: positive counts, not %s\n", list.c_str());
            return 2;
          }
          rows.push_back(n);
          at = comma + 1;
        }
        continue;
      }
      folders.push_back(a);
    }
    if (!folders.empty()) return models(folders, rows);
  }
  std::fputs(kUsage, stderr);
  return 2;
}
