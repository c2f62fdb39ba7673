// Encoding 1 MB of mixed text with a byte-level BPE tokenizer (SmolLM2's), and long words.
#include <benchmark/benchmark.h>

#include "bench/benchmark_main.h"
#include "platform/tokenizer/hub_tokenizer.h"

namespace {

std::string megabyte() {
  const std::string chunk =
      "The quick brown fox jumps over the lazy dog 1234567890. Les élèves étudient à l'école. "
      "東京は日本の首都です。 def f(x):\n    return x * 2  # 😀\n";
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += chunk + std::to_string(i) + " ";
  return text;
}

void BM_EncodeMegabyte(benchmark::State& state) {
  auto tok = corlith::tok::HubTokenizer::fromFile(std::string(CORLITH_SOURCE_DIR) +
                                                  "/tests/tokenizer/data/smollm2/tokenizer.json");
  const std::string text = megabyte();
  for (auto _ : state) benchmark::DoNotOptimize(tok->encode(text, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_EncodeMegabyte)->Unit(benchmark::kMillisecond);

// One long word without merges across it: the merge loop must not be quadratic.
void BM_EncodeLongWord(benchmark::State& state) {
  auto tok = corlith::tok::HubTokenizer::fromFile(std::string(CORLITH_SOURCE_DIR) +
                                                  "/tests/tokenizer/data/smollm2/tokenizer.json");
  std::string word;
  for (int i = 0; i < 100000; ++i) word += static_cast<char>('a' + (i * 7) % 26);
  for (auto _ : state) benchmark::DoNotOptimize(tok->encode(word, false));
}
BENCHMARK(BM_EncodeLongWord)->Unit(benchmark::kMillisecond);

// A 24 KB word over a Unigram vocabulary with a 1,000-byte piece: finding the pieces that start
// at a position must not cost a lookup per substring up to the longest piece.
void BM_EncodeUnigramLongWord(benchmark::State& state) {
  const std::string folder =
      std::string(CORLITH_SOURCE_DIR) + "/tests/tokenizer/data/unigram_long_piece";
  auto tok = corlith::tok::HubTokenizer::fromFile(folder + "/tokenizer.json");
  std::string word;
  for (int i = 0; word.size() < 24 * 1024; ++i)
    word += (i % 9 == 0) ? std::string("abcdefgh").substr(i % 8) : "hgfedcba";
  for (auto _ : state) benchmark::DoNotOptimize(tok->encode(word, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * word.size());
}
BENCHMARK(BM_EncodeUnigramLongWord)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return corlith::bench::runBenchmarks(
      argc, argv, "corlith_bench_tokenizer",
      "Encoding 1 MB of mixed text with a byte-level BPE tokenizer (SmolLM2's).");
}
