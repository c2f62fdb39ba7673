/*
 * Builds model folders on disk and ready-made requests for the executor tests, and picks apart the
 * outcomes the tests get back. The folder getters share one scratch folder: each writes its own
 * folder on the first call, keeps the path in a function-local static and returns that path from
 * then on. The scripted models are tables from one word to the next, so their answers are known in
 * advance. The readers work on an outcome's recorded lines, or on its stored exception, and leave
 * the outcome unchanged.
 */
#include "request_fixtures.h"

#include <gtest/gtest.h>

#include "bridge/scripted_model_folder.h"
#include "platform/error/error.h"
#include "platform/fm/custom_model/transcript_builder.h"
#include "platform/json/json.h"
#include "support/model_folder.h"
#include "tiny_qwen3_folder.h"

namespace corlith::test_fmexec {

namespace fmc = fm::custom;

namespace {
const char* kCallF = "{\"name\": \"f\", \"arguments\": {\"path\": \"/tmp/x\"}}";
const char* kCallG = "{\"name\": \"g\", \"arguments\": {}}";
// The braces hold no valid JSON, so the tags look like a call whose body cannot be read.
const char* kBadCall = "<tool_call>{oops}</tool_call>";

// Removed with the folders in it when the test program ends.
test_support::ScratchFolder& scratch() {
  // The getters call this inside the initializers of their own statics, so the scratch folder is
  // complete before any path and is destroyed after them.
  static test_support::ScratchFolder folder;
  return folder;
}
}  // namespace

const std::filesystem::path& qwenFolder() {
  // The language runs this initializer once, even when threads race to it; if writing throws, the
  // next call tries again.
  static const std::filesystem::path folder = [] {
    auto path = scratch().path() / "models" / "tiny-qwen3";
    writeTinyQwen3Folder(path);
    return path;
  }();
  return folder;
}

const std::filesystem::path& scriptedFolder() {
  static const std::filesystem::path folder = [] {
    testing::ScriptedModel m;
    // A whole call is one vocabulary word, so the model produces it in a single step. There are
    // sixteen words; adding one means adding a second to keep the count even.
    m.vocabulary = {"<unk>", "</s>",    "hello", "Hi",      "there", "calls",
                    kCallF,  "twice",   kCallG,  kBadCall,  "long",  "la",
                    "think", "<think>", "r",     "</think>"};  // an even count: the head size
    // Each word has a single successor, so scripts that reach the same word share the rest:
    // "think" runs through "</think>" to "Hi" and ends as "hello" does. "la" follows itself, so
    // that script stops only at a limit.
    m.next = {{"hello", "Hi"},   {"Hi", "there"},   {"there", "</s>"},    {"calls", kCallF},
              {kCallF, "</s>"},  {"twice", kCallG}, {kCallG, kBadCall},   {kBadCall, "</s>"},
              {"long", "la"},    {"la", "la"},      {"think", "<think>"}, {"<think>", "r"},
              {"r", "</think>"}, {"</think>", "Hi"}};
    // The space after each message keeps the prompt's last word apart as a word of its own.
    m.chatTemplate = "{% for m in messages %}{{ m['content'] }} {% endfor %}";
    auto path = scratch().path() / "scripted";
    testing::writeScriptedModelFolder(path, m);
    return path;
  }();
  return folder;
}

const std::filesystem::path& harmonyFolder() {
  static const std::filesystem::path folder = [] {
    testing::ScriptedModel m;
    // "~pad" appears in no script; it brings the count to sixteen, even as in the scripted folder.
    m.vocabulary = {
        "<unk>",    "</s>",       "<|start|>",     "<|channel|>", "<|message|>", "<|end|>",
        "<|call|>", "<|return|>", "<|constrain|>", "harmony",     "final",       "Hi",
        "ST",       "OP",         "there",         "~pad"};
    m.next = {{"harmony", "<|channel|>"},
              {"<|channel|>", "final"},
              {"final", "<|message|>"},
              {"<|message|>", "Hi"},
              {"Hi", "ST"},
              {"ST", "OP"},
              {"OP", "there"},
              {"there", "<|return|>"}};
    m.chatTemplate = "{% for m in messages %}{{ m['content'] }} {% endfor %}";
    auto path = scratch().path() / "harmony";
    testing::writeScriptedModelFolder(path, m);
    return path;
  }();
  return folder;
}

ReasoningConfig thinkFlag(bool defaultOn) {
  return ReasoningConfig::make("<think>", "</think>",
                               ReasoningPromptStrategy::templateFlag("enable_thinking", defaultOn),
                               false);
}

// Greedy sampling makes the scripted answers repeatable, and the fixed id gives metadata checks a
// known value. An empty maxTokens is passed on as no limit set. Callers may add more to the
// result, as schemaRequest does with its schema.
fmc::LanguageModelExecutorGenerationRequest promptRequest(const std::string& text,
                                                          std::optional<int64_t> maxTokens) {
  fmc::LanguageModelExecutorGenerationRequest r;
  r.id = "0A1B2C3D-0000-4000-8000-000000000001";
  r.transcript = fmc::TranscriptBuilder().prompt(text).build();
  r.generationOptions.maximumResponseTokens = maxTokens;
  r.generationOptions.samplingMode = fmc::GenerationOptions::SamplingMode::greedy();
  return r;
}

fmc::Transcript::ToolDefinition weatherTool() {
  return fmc::TranscriptBuilder::tool(
      "get_weather", "Current weather",
      parseJSON(
          R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"));
}

std::string action(const JSONValue& line) { return line["action"].asString(); }

std::string errorText(const Outcome& outcome) {
  if (!outcome.error) return "";
  try {
    // The stored exception can only be examined by throwing it again; one that does not derive
    // from std::exception passes through to the caller.
    std::rethrow_exception(outcome.error);
  } catch (const std::exception& e) {
    return describeError(e);
  }
}

// Copies the matching lines in their recorded order, so the result stays usable after the outcome
// is gone.
std::vector<JSONValue> ofEvent(const Outcome& o, const std::string& event) {
  std::vector<JSONValue> out;
  for (const auto& l : o.lines)
    if (l["event"].asString() == event) out.push_back(l);
  return out;
}

void expectRequestMetadataFirst(const Outcome& o,
                                const fmc::LanguageModelExecutorGenerationRequest& request) {
  // Guards front() below. A fatal assertion leaves only this function, so the calling test carries
  // on after it.
  ASSERT_FALSE(o.lines.empty());
  const JSONValue& first = o.lines.front();
  EXPECT_EQ(action(first), "updateMetadata");
  const JSONValue& metadata = first["metadata"];
  // The size of two together with the two keys read below rules out extra entries.
  EXPECT_EQ(metadata.asObject().size(), 2u);
  EXPECT_EQ(metadata["requestID"].asString(), request.id);
  EXPECT_FALSE(metadata["modelID"].asString().empty());
}

}  // namespace corlith::test_fmexec
