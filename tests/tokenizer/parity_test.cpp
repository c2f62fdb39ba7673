// Encodings and decodings of real and hand-made tokenizer files against the expected outputs
// the oracle produced (scripts/oracle/tokenizer_parity.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/json/json.h"
#include "platform/tokenizer/folder_tokenizer.h"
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

// Looks in the test data first, then in a cache folder: CORLITH_TOKENIZER_CACHE if it is set,
// otherwise .cache/corlith/tokdata under HOME. The path returned for the cache may not exist; the
// caller has to check.
fs::path tokenizerPath(const std::string& name) {
  fs::path local = dataDir() / name / "tokenizer.json";
  if (fs::exists(local)) return local;
  const char* env = std::getenv("CORLITH_TOKENIZER_CACHE");
  const char* home = std::getenv("HOME");
  fs::path cache = env ? fs::path(env) : fs::path(home ? home : "") / ".cache/corlith/tokdata";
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
  // A tokenizer found in neither place skips its test, so the suite can run on a machine without
  // the cached files.
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
  // A folder with a tokenizer_config.json is read whole, so its BOS/EOS flags take part.
  std::function<std::vector<int>(const std::string&, bool)> encode;
  // Two functions hide which class does the work, so the comparisons below are written once. Their
  // lambdas capture the tokenizer by value, which keeps it usable after the block that loaded it.
  std::function<std::string(const std::vector<int>&, bool)> decode;
  if (fs::exists(path.parent_path() / "tokenizer_config.json")) {
    // The empty second argument leaves out a template renderer, as no chat template is applied
    // here.
    auto folder = FolderTokenizer::load(path.parent_path(), {});
    encode = [folder](const std::string& t, bool s) { return folder->encode(t, s); };
    decode = [folder](const std::vector<int>& i, bool s) { return folder->decode(i, s); };
  } else {
    auto hub = HubTokenizer::fromFile(path);
    encode = [hub](const std::string& t, bool s) { return hub->encode(t, s); };
    decode = [hub](const std::vector<int>& i, bool s) { return hub->decode(i, s); };
  }
  JSONValue expected = parseJSON(readFile(dataDir() / "expected" / (name + ".json")));
  int failures = 0;
  for (const auto& c : expected["cases"].asArray()) {
    const std::string& text = c["text"].asString();
    auto got = encode(text, true);
    auto want = ids(c["ids"]);
    EXPECT_EQ(got, want) << "encode with special tokens: " << text;
    EXPECT_EQ(encode(text, false), ids(c["ids_no_special"])) << "encode: " << text;
    // Decoding starts from the oracle's ids, not from the ones just produced, so a wrong encoding
    // does not make the decoding checks fail too.
    EXPECT_EQ(decode(want, false), c["decoded"].asString()) << "decode: " << text;
    EXPECT_EQ(decode(want, true), c["decoded_skip"].asString()) << "decode skip: " << text;
    // HasFailure() stays true once anything in this test has failed, so from the first failing
    // case on each case counts. The loop stops at the sixth, which keeps the output short.
    if (::testing::Test::HasFailure() && ++failures > 5) break;
  }
  // These entries hold id lists with no source text, so they are checked in the decoding direction
  // alone.
  for (const auto& c : expected["decodes"].asArray()) {
    EXPECT_EQ(decode(ids(c["ids"]), false), c["decoded"].asString());
    EXPECT_EQ(decode(ids(c["ids"]), true), c["decoded_skip"].asString());
  }
}

// Each name is both a tokenizer folder and the stem of a file in data/expected, so a new entry
// needs both.
INSTANTIATE_TEST_SUITE_P(Tokenizers, Parity,
                         ::testing::Values("smollm2", "minilm", "deepseek", "bpe_byte_fallback",
                                           "unigram_metaspace", "wordlevel_whitespace",
                                           "bpe_suffix", "split_bytelevel", "qwen_style",
                                           "unigram_byte_fallback", "word_regex",
                                           "wordpiece_strip_accents", "bert_clean_text",
                                           "unicode_escapes", "bos_eos_same"));

}  // namespace
}  // namespace corlith::tok
