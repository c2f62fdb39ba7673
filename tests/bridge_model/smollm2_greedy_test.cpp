// Greedy decoding of the bundled SmolLM2-135M folder against the oracle's first 48 tokens for
// five chat conversations, in float32 (so rounding cannot break a near tie differently):
// through the loading, prompt and generation pipeline, and through the CorlithMLX program.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "bridge/tokenizer_folder_loader.h"
#include "models/llm_model_factory.h"
#include "platform/json/json.h"
#include "runtime/generation/generate.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/input/model_container.h"
#include "runtime/loading/language_model.h"
#include "runtime/loading/lm_input.h"
#include "runtime/loading/user_input.h"
#include "smollm2_folder.h"
#include "support/model_folder.h"
#include "support/read_file.h"
#include "support/run_program.h"

namespace corlith {
namespace {

namespace mx = mlx::core;
using bridge_model::smollm2Folder;

// One recorded conversation: the messages, the prompt ids they must encode to, and the ids and
// text that must be generated from them.
struct GreedyCase {
  JSONValue messages;
  std::vector<int> promptIds;
  std::vector<int> ids;
  // True when generation ended at a stop token, false when it ran into the token limit.
  bool stopped = false;
  std::string text;
};

std::vector<int> intList(const JSONValue& v) {
  std::vector<int> out;
  for (const auto& x : v.asArray()) out.push_back(static_cast<int>(x.asInt()));
  return out;
}

using test_support::readFile;

// Reads the recorded cases. The token limit is stored once for the whole file, so it is returned
// through the pointer, which must not be null.
std::vector<GreedyCase> greedyCases(int64_t* maxTokens) {
  JSONValue data = parseJSON(readFile(bridge_model::dataFolder() / "smollm2_greedy.json"));
  *maxTokens = data["max_tokens"].asInt();
  std::vector<GreedyCase> cases;
  for (const auto& c : data["cases"].asArray())
    cases.push_back({c["messages"], intList(c["prompt_ids"]), intList(c["ids"]),
                     c["stopped"].asBool(), c["text"].asString()});
  return cases;
}

// MLX arrays are lazy, so the values must be evaluated before their memory is read. The cast makes
// that memory match the int pointer, and the reshape accepts a prompt with or without a batch
// dimension.
std::vector<int> tokenList(const mx::array& tokens) {
  auto flat = mx::astype(mx::reshape(tokens, {-1}), mx::int32);
  mx::eval(flat);
  return std::vector<int>(flat.data<int>(), flat.data<int>() + flat.size());
}

// Checks in stages, so that a failure shows where the pipeline departs from the record: prompt ids
// first, then generated ids, then decoded text and counts.
TEST(SmolLM2Greedy, PipelineMatchesOracleInFloat32) {
  if (!bridge_model::smollm2Available()) GTEST_SKIP() << "no model folder at " << smollm2Folder();
  int64_t maxTokens = 0;
  auto cases = greedyCases(&maxTokens);
  ASSERT_EQ(cases.size(), 5u);

  // Loading and prompt preparation run as tasks on the shared executor, and sync hands back each
  // result before the test goes on.
  auto executor = sharedGenerationExecutor();
  auto container = executor->sync([&] {
    // The loader casts the folder's float16 weights to float32 for the CPU.
    return LLMModelFactory::shared()->loadContainer(smollm2Folder(),
                                                    bridge::TokenizerFolderLoader());
  });
  // The raw-token path takes the model, configuration and tokenizer directly, not the container,
  // so they are taken out once for all conversations.
  GenerationModel target = container->perform([](ModelContext& c) {
    return GenerationModel{c.model, std::make_shared<const ModelConfiguration>(c.configuration),
                           c.tokenizer};
  });
  GenerateParameters parameters;
  parameters.maxTokens = maxTokens;
  // Temperature 0 selects greedy decoding, without which the output could not be compared with a
  // fixed list of ids.
  parameters.temperature = 0;

  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& expected = cases[k];
    SCOPED_TRACE("conversation " + std::to_string(k));
    std::vector<TemplateMessage> messages;
    for (const auto& m : expected.messages.asArray()) messages.push_back(m.asObject());
    UserInput input = UserInput::fromMessages(messages, {}, {}, {}, std::nullopt,
                                              JSONObject{{"enable_thinking", false}});
    std::vector<int> promptIds;
    // The token ids are read inside the same task because tokenList evaluates an MLX array.
    LMInput prepared = executor->sync([&] {
      LMInput p = container->prepare(input);
      promptIds = tokenList(p.text.tokens);
      return p;
    });
    // A different prompt would make every later comparison meaningless, so a mismatch ends the
    // test here.
    ASSERT_EQ(promptIds, expected.promptIds);

    // Token ids through the engine's raw-token path.
    auto tokens = generateTokens(prepared, std::nullopt, std::nullopt, parameters, target, false);
    std::vector<int> ids;
    std::optional<GenerateCompletionInfo> tokenInfo;
    // Reads the stream until it is exhausted. An event may carry a token or the completion record,
    // and the record is kept for the checks after the loop.
    while (auto event = tokens.stream.next()) {
      if (auto id = event->token()) ids.push_back(static_cast<int>(*id));
      if (auto* info = event->info()) tokenInfo = *info;
    }
    EXPECT_EQ(ids, expected.ids);
    ASSERT_TRUE(tokenInfo.has_value());
    EXPECT_EQ(tokenInfo->stopReason,
              expected.stopped ? GenerateStopReason::stop : GenerateStopReason::length);

    // Text through the container, as the bridge streams it (once: the program test below
    // streams all five).
    if (k != 0) continue;
    // The same prepared input is generated again, now as text, so both paths are held to one
    // recorded case.
    auto stream = container->generate(prepared, parameters);
    std::string text;
    std::optional<GenerateCompletionInfo> info;
    while (auto event = stream.next()) {
      if (auto* chunk = event->chunk()) text += *chunk;
      if (auto* record = event->info()) info = *record;
    }
    EXPECT_EQ(text, expected.text);
    ASSERT_TRUE(info.has_value());
    // The counts in the record are compared with the recorded id lists, not with the text, whose
    // chunks need not correspond to single tokens.
    EXPECT_EQ(info->promptTokenCount, static_cast<int64_t>(expected.promptIds.size()));
    EXPECT_EQ(info->generationTokenCount, static_cast<int64_t>(expected.ids.size()));
    EXPECT_EQ(info->stopReason,
              expected.stopped ? GenerateStopReason::stop : GenerateStopReason::length);
  }
  // The container was created on the executor, so the test gives it up there as well.
  executor->sync([&] { container.reset(); });
}

// Runs the same cases through the program's line protocol and checks both the streamed text and
// the order of events.
TEST(SmolLM2Greedy, ProgramStreamsOracleTextInFloat32) {
  if (!bridge_model::smollm2Available()) GTEST_SKIP() << "no model folder at " << smollm2Folder();
  int64_t maxTokens = 0;
  auto cases = greedyCases(&maxTokens);
  // The program computes in float32 on the CPU whatever the folder stores.
  auto folder = smollm2Folder();

  // All five requests to one process: the model loads once.
  std::string input;
  for (const auto& c : cases) {
    JSONValue request = JSONValue::object({{"snapshot", folder.string()},
                                           {"messages", c.messages},
                                           {"context", 2048},
                                           {"max_tokens", maxTokens},
                                           {"temperature", 0}});
    // Each request takes one line, and the replies are expected in the same order.
    input += writeJSON(request) + "\n";
  }
  auto r = testing::runProgram(testing::binaryPath("CorlithMLX"), {"--stdio"}, input);
  ASSERT_EQ(r.exitStatus, 0) << r.err;

  std::vector<JSONValue> events;
  for (const auto& line : testing::splitLines(r.out)) events.push_back(parseJSON(line));
  // This cursor runs through the events of all conversations. Each one takes a metadata event, any
  // number of text events and a done event: with two text events, the first conversation covers 0
  // to 3 and the next starts at 4.
  size_t at = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& expected = cases[k];
    SCOPED_TRACE("conversation " + std::to_string(k));
    // Output that ends early fails here, before the index can run past the list.
    ASSERT_LT(at, events.size());
    ASSERT_EQ(events[at]["event"].asString(), "metadata") << writeJSON(events[at]);
    EXPECT_EQ(events[at]["prompt_tokens"].asInt(), static_cast<int64_t>(expected.promptIds.size()));
    std::string text;
    // The first step moves past the metadata event. The loop then stops at the first event that is
    // not text, which the checks below require to be the done event.
    for (++at; at < events.size() && events[at]["event"].asString() == "text"; ++at)
      text += events[at]["text"].asString();
    EXPECT_EQ(text, expected.text);
    ASSERT_LT(at, events.size());
    // Moving on here leaves the cursor at the next conversation's metadata event.
    const JSONValue& done = events[at++];
    ASSERT_EQ(done["event"].asString(), "done") << writeJSON(done);
    EXPECT_EQ(done["finish_reason"].asString(), expected.stopped ? "stop" : "length");
    EXPECT_EQ(done["completion_tokens"].asInt(), static_cast<int64_t>(expected.ids.size()));
    EXPECT_EQ(done["prompt_tokens"].asInt(), static_cast<int64_t>(expected.promptIds.size()));
    // The requests offer no tools, so the list of calls must be present and empty.
    EXPECT_EQ(done["calls"].size(), 0u);
  }
  // Anything written after the last done event would leave the cursor short of the end.
  EXPECT_EQ(at, events.size());
}

}  // namespace
}  // namespace corlith
