// Every fuzz target's seeds and regression inputs, run through the target once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define CORLITH_FUZZ_ENTRY(name) extern "C" int corlithFuzz_##name(const uint8_t* data, size_t size);
CORLITH_FUZZ_ENTRY(mlx_request)
CORLITH_FUZZ_ENTRY(apple_request)
CORLITH_FUZZ_ENTRY(json)
CORLITH_FUZZ_ENTRY(model_config)
CORLITH_FUZZ_ENTRY(safetensors_header)
CORLITH_FUZZ_ENTRY(weight_index)
CORLITH_FUZZ_ENTRY(prompt_cache)
CORLITH_FUZZ_ENTRY(tokenizer)
CORLITH_FUZZ_ENTRY(chat_template)
CORLITH_FUZZ_ENTRY(tool_calls)
CORLITH_FUZZ_ENTRY(model_folder)

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::vector<fs::path> inputsOf(const std::string& name) {
  std::vector<fs::path> out;
  for (const char* folder : {"corpus", "regressions"}) {
    fs::path dir = fs::path(CORLITH_SOURCE_DIR) / "fuzz" / folder / name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryInputRunsCleanly) {
  const Target& t = GetParam();
  auto inputs = inputsOf(t.name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << t.name;
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string data = bytes.str();
    EXPECT_EQ(t.entry(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"mlx_request", corlithFuzz_mlx_request},
                                           Target{"apple_request", corlithFuzz_apple_request},
                                           Target{"json", corlithFuzz_json},
                                           Target{"model_config", corlithFuzz_model_config},
                                           Target{"safetensors_header", corlithFuzz_safetensors_header},
                                           Target{"weight_index", corlithFuzz_weight_index},
                                           Target{"prompt_cache", corlithFuzz_prompt_cache},
                                           Target{"tokenizer", corlithFuzz_tokenizer},
                                           Target{"chat_template", corlithFuzz_chat_template},
                                           Target{"tool_calls", corlithFuzz_tool_calls},
                                           Target{"model_folder", corlithFuzz_model_folder}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
