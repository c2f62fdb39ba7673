// Encodings and decodings of real and hand-made tokenizer files against the expected outputs
// the oracle produced (scripts/oracle/tokenizer_parity.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json/json.h"
#include "platform/tokenizer/hub_tokenizer.h"

namespace corlith::tok {
namespace {

namespace fs = std::filesystem;

fs::path dataDir() { return fs::path(CORLITH_SOURCE_DIR) / "tests" / "tokenizer" / "data"; }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path tokenizerPath(const std::string& name) {
  fs::path local = dataDir() / name / "tokenizer.json";
  if (fs::exists(local)) return local;
  const char* env = std::getenv("CORLITH_TOKENIZER_CACHE");
  fs::path cache = env ? fs::path(env) : fs::path("/root/.cache/corlith/tokdata");
  return cache / name / "tokenizer.json";
}

std::vector<int> ids(const JSONValue& v) {
  std::vector<int> out;
  for (const auto& x : v.asArray()) out.push_back(static_cast<int>(x.asInt()));
  return out;
}

class Parity : public ::testing::TestWithParam<std::string> {};

TEST_P(Parity, MatchesOracle) {
  const std::string name = GetParam();
  fs::path path = tokenizerPath(name);
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
  auto tok = HubTokenizer::fromFile(path);
  JSONValue expected = parseJSON(readFile(dataDir() / "expected" / (name + ".json")));
  int failures = 0;
  for (const auto& c : expected["cases"].asArray()) {
    const std::string& text = c["text"].asString();
    auto got = tok->encode(text, true);
    auto want = ids(c["ids"]);
    EXPECT_EQ(got, want) << "encode with special tokens: " << text;
    EXPECT_EQ(tok->encode(text, false), ids(c["ids_no_special"])) << "encode: " << text;
    EXPECT_EQ(tok->decode(want, false), c["decoded"].asString()) << "decode: " << text;
    EXPECT_EQ(tok->decode(want, true), c["decoded_skip"].asString()) << "decode skip: " << text;
    if (::testing::Test::HasFailure() && ++failures > 5) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Tokenizers, Parity,
                         ::testing::Values("smollm2", "minilm", "deepseek", "bpe_byte_fallback",
                                           "unigram_metaspace", "wordlevel_whitespace",
                                           "bpe_suffix", "split_bytelevel"));

}  // namespace
}  // namespace corlith::tok
