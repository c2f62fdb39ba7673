// Grammar mask time per decoding step over a 150k-token byte-level vocabulary: the 256 bytes,
// some JSON punctuation runs, then lower-case words with and without a leading space, as large
// BPE vocabularies look.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/benchmark_main.h"
#include "fm-executor/guided/grammar_constraint.h"
#include "fm-executor/guided/grammar_vocab.h"

namespace {

using namespace corlith;

std::vector<std::string> syntheticVocabulary(size_t size) {
  std::vector<std::string> vocab = TokenizerVocabExtractor::byteLevelSpelling();
  const char* punctuation[] = {"\":", "\",", "{\"", "\"}", "\":\"",
                               "},{", "[{",  "}]",  "\\n", "\":["};
  for (const char* p : punctuation) vocab.push_back(p);
  const std::string space = "\xC4\xA0";  // byte-level space
  for (size_t n = 0; vocab.size() < size; ++n) {
    std::string word;
    for (size_t k = n + 1; k > 0; k /= 26) word += static_cast<char>('a' + (k % 26));
    vocab.push_back(word);
    if (vocab.size() < size) vocab.push_back(space + word);
  }
  return vocab;
}

struct Fixture {
  std::shared_ptr<const GrammarTokenizer> tokenizer;
  std::vector<int32_t> path;  // the token ids of the followed text
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::vector<std::string> vocab = syntheticVocabulary(151643);
    int32_t end = static_cast<int32_t>(vocab.size());
    vocab.push_back("<|endoftext|>");
    f.tokenizer = std::make_shared<const GrammarTokenizer>(vocab, VocabType::byteLevel,
                                                           std::vector<int32_t>{end});
    const std::string text = R"({"name":"alpha","tags":["x","y"],"count":12,"nested":{"ok":true}})";
    for (unsigned char c : text) f.path.push_back(c);  // byte tokens
    return f;
  }();
  return f;
}

const char* kSchema = R"({"type":"object","properties":{
  "name":{"type":"string"},"tags":{"type":"array","items":{"type":"string"},"minItems":1},
  "count":{"type":"integer","minimum":0,"maximum":1000},
  "nested":{"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]}},
  "required":["name","tags","count","nested"]})";

void BM_MaskPerStep(benchmark::State& state) {
  const Fixture& f = fixture();
  auto constraint = GrammarConstraint::fromJSONSchema(f.tokenizer, kSchema);
  size_t step = 0;
  for (auto _ : state) {
    MaskResult mask = constraint->computeMask();
    benchmark::DoNotOptimize(mask.mask.data());
    state.PauseTiming();
    constraint->commitToken(f.path[step++]);
    state.ResumeTiming();
  }
  state.counters["vocab"] = f.tokenizer->vocabSize();
}
// One pass along the text: compiling for 150k tokens is costly, so the constraint is not rebuilt.
BENCHMARK(BM_MaskPerStep)->Unit(benchmark::kMicrosecond)->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
  return corlith::bench::runBenchmarks(
      argc, argv, "corlith_bench_guided",
      "Grammar mask time per decoding step over a 150k-token byte-level vocabulary.");
}
