// Follow-up turns on the caches the last request left behind: a scripted six-turn conversation
// through one CorlithMLX gives, line for line, what a fresh process gives for each request, for
// every kind of cache the families use; and the later turns did take their prefix from the kept
// caches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json/json.h"
#include "support/model_folder.h"
#include "support/run_program.h"
#include "support/test_paths.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

// A word-level tokenizer over the whole vocabulary, so that any generated id reads back as
// itself: ids 0 and 1 are "<unk>" and "</s>", the roles have words of their own, every other
// id is "w<id>". The template ends every message with the end token, as chat templates do, so
// an answer that stopped on it reads back as it was generated.
void writeWordTokenizer(const fs::path& dir, int vocabulary) {
  JSONObject vocab;
  for (int i = 0; i < vocabulary; ++i) {
    std::string word = i == 0   ? "<unk>"
                       : i == 1 ? "</s>"
                       : i == 2 ? "system"
                       : i == 3 ? "user"
                       : i == 4 ? "assistant"
                                : "w" + std::to_string(i);
    vocab.set(word, i);
  }
  JSONObject eos{{"id", 1},         {"content", "</s>"}, {"single_word", false},
                 {"lstrip", false}, {"rstrip", false},   {"normalized", false},
                 {"special", true}};
  JSONObject tokenizer{
      {"version", "1.0"},
      {"added_tokens", JSONValue::array({JSONValue(eos)})},
      {"normalizer", nullptr},
      {"pre_tokenizer", JSONValue::object({{"type", "WhitespaceSplit"}})},
      {"post_processor", nullptr},
      {"decoder", nullptr},
      {"model",
       JSONValue::object({{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "<unk>"}})}};
  test_support::writeText(dir / "tokenizer.json", writeJSON(JSONValue(tokenizer)));
  JSONObject config{
      {"eos_token", "</s>"},
      {"unk_token", "<unk>"},
      {"chat_template",
       "{% for m in messages %}{{ m['role'] }} {{ m['content'] }} </s> {% endfor %}assistant"}};
  test_support::writeText(dir / "tokenizer_config.json", writeJSON(JSONValue(config)));
}

// The fixture's configuration and weights (as transformers wrote them) with that tokenizer.
fs::path modelFolder(const fs::path& scratch, const std::string& fixture) {
  fs::path source = fs::path(CORLITH_SOURCE_DIR) / "tests" / fixture;
  fs::path dir = scratch / fs::path(fixture).filename();
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(source)) {
    std::string name = entry.path().filename().string();
    if (name == "config.json" || name.ends_with(".safetensors") || name.ends_with(".index.json"))
      fs::copy_file(entry.path(), dir / name);
  }
  std::ifstream in(dir / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  JSONValue config = parseJSON(text.str());
  JSONValue vocabulary =
      config["vocab_size"].isNumber() ? config["vocab_size"] : config["text_config"]["vocab_size"];
  writeWordTokenizer(dir, static_cast<int>(vocabulary.asDouble()));
  return dir;
}

std::string requestLine(const fs::path& folder, const JSONArray& messages) {
  return writeJSON(JSONValue::object({{"snapshot", folder.string()},
                                      {"messages", JSONValue(messages)},
                                      {"context", 4096},
                                      {"max_tokens", 7}})) +
         "\n";
}

JSONValue message(const std::string& role, const std::string& content) {
  return JSONValue::object({{"role", role}, {"content", content}});
}

struct CacheKind {
  const char* name;
  const char* fixture;  // under tests/
};

class FollowUpTurns : public ::testing::TestWithParam<CacheKind> {};

TEST_P(FollowUpTurns, SixTurnsInOneProcessMatchAFreshProcessPerRequest) {
  test_support::ScratchFolder scratch;
  fs::path folder = modelFolder(scratch.path(), GetParam().fixture);
  const std::vector<std::string> userTurns = {
      "w11 w12 w13 w14 w15 w16 w17", "w21 w22", "w31 w32 w33", "w41", "w51 w52 w53 w54", "w61 w62"};

  // Each request as the host would build it from the answers so far, answered by a fresh process.
  JSONArray messages{message("system", "w7 w8 w9 w10"), message("user", userTurns[0])};
  std::string requests, freshOutput;
  for (size_t turn = 0; turn < userTurns.size(); ++turn) {
    if (turn > 0) messages.push_back(message("user", userTurns[turn]));
    std::string line = requestLine(folder, messages);
    auto fresh = testing::runProgram(testing::binaryPath("CorlithMLX"), {"--stdio"}, line);
    ASSERT_EQ(fresh.exitStatus, 0) << fresh.err;
    std::string answer;
    auto lines = testing::splitLines(fresh.out);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(parseJSON(lines.back())["event"].asString(), "done") << fresh.out;
    for (const auto& l : lines) {
      JSONValue event = parseJSON(l);
      if (event["event"].asString() == "text") answer += event["text"].asString();
    }
    messages.push_back(message("assistant", answer));
    requests += line;
    freshOutput += fresh.out;
  }

  // The same requests through one process, which keeps its caches from turn to turn.
  fs::path log = scratch.path() / "bridge.log";
  auto kept = testing::runProgram(testing::binaryPath("CorlithMLX"), {"--stdio"}, requests,
                                  {"CORLITH_LOG=" + log.string()});
  ASSERT_EQ(kept.exitStatus, 0) << kept.err;
  EXPECT_EQ(kept.out, freshOutput);

  std::ifstream in(log);
  std::string entry;
  int reusing = 0;
  while (std::getline(in, entry))
    if (entry.find("from the held caches (") != std::string::npos &&
        entry.find("(noReuse)") == std::string::npos)
      ++reusing;
  EXPECT_EQ(reusing, static_cast<int>(userTurns.size()) - 1) << kept.out;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FollowUpTurns,
    ::testing::Values(
        CacheKind{"plain", "models/data/llama_tied"},
        // sliding layers past their window of 5 (rotating, not trimmable), 4-bit weights
        CacheKind{"rotating", "dense_window/data/mistral3_mixed_layers"},
        CacheKind{"state_space", "mamba2h/data/mamba2_n16_g1"},
        // one cache list per layer: state-space and attention side by side
        CacheKind{"composite", "falconh1/data/falcon_h1_norm_first"},
        CacheKind{"gated_delta", "qwen3next/data/qwen3_next_sparse"},
        CacheKind{"latent_attention", "mla/data/deepseek_v2_per_expert"}),
    [](const ::testing::TestParamInfo<CacheKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corlith
