// Rendering a long conversation (200 messages, 20 tools) with a chat template of the shape real
// models use: tools rendered with tojson, tool calls, tool results, reasoning split off.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "bench/benchmark_main.h"
#include "platform/jinja/jinja.h"
#include "platform/json/json.h"

namespace {

using corlith::JSONArray;
using corlith::JSONObject;
using corlith::JSONValue;

// Reads a whole template into memory from the source tree, whose root is fixed at compile time by
// CORLITH_SOURCE_DIR, so the working directory does not matter. A file that cannot be opened gives
// an empty string, not an error.
std::string readTemplate(const char* name) {
  std::ifstream in(std::string(CORLITH_SOURCE_DIR) + "/tests/jinja/data/templates/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the render context without random input, so runs and templates are timed on the same
// data.
JSONObject conversation() {
  JSONArray tools;
  for (int i = 0; i < 20; ++i) {
    tools.push_back(JSONValue::object(
        {{"type", "function"},
         {"function",
          JSONValue::object(
              {{"name", "tool_" + std::to_string(i)},
               {"description", "Does thing number " + std::to_string(i) + " to a file."},
               {"parameters",
                JSONValue::object(
                    {{"type", "object"},
                     {"properties",
                      JSONValue::object({{"path", JSONValue::object({{"type", "string"}})},
                                         {"count", JSONValue::object({{"type", "integer"}})}})},
                     {"required", JSONValue::array({"path"})}})}})}}));
  }
  JSONArray messages;
  messages.push_back(
      JSONValue::object({{"role", "system"}, {"content", "You are a coding assistant."}}));
  // The size is checked once per round of three messages: the system message plus 67 rounds makes
  // 1 + 67 * 3 = 202 messages, with i running from 0 to 66.
  for (int i = 0; messages.size() < 200; ++i) {
    messages.push_back(JSONValue::object(
        {{"role", "user"},
         {"content", "Please look at file " + std::to_string(i) + " and fix the bug."}}));
    // The reasoning sits inside content between think tags, not in a field of its own, and the
    // call's arguments are a nested object, not JSON text. The called tool_1 is one of the tools
    // declared above.
    messages.push_back(JSONValue::object(
        {{"role", "assistant"},
         {"content", "<think>Reading it first.</think>I will open it."},
         {"tool_calls",
          JSONValue::array({JSONValue::object(
              {{"type", "function"},
               {"function",
                JSONValue::object({{"name", "tool_1"},
                                   {"arguments", JSONValue::object({{"path", "src/f.cpp"},
                                                                    {"count", 2}})}})}})})}}));
    messages.push_back(JSONValue::object(
        {{"role", "tool"}, {"content", "int main() { return 0; }"}, {"name", "tool_1"}}));
  }
  return JSONObject{{"messages", JSONValue(messages)},
                    {"tools", JSONValue(tools)},
                    {"add_generation_prompt", true},
                    {"bos_token", "<s>"},
                    {"eos_token", "</s>"}};
}

// Reading the template, constructing it and building the context come before the loop, so the
// timing covers render and the release of its output string, not the setup.
void BM_RenderLongConversation(benchmark::State& state, const char* name) {
  corlith::jinja::Template tmpl(readTemplate(name));
  JSONObject context = conversation();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = tmpl.render(context);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The size of the last render, not a sum over iterations, so it can be set beside the time per
  // render.
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

}  // namespace

// The second argument only labels the case in the report; the third is the file name passed on as
// name.
BENCHMARK_CAPTURE(BM_RenderLongConversation, chatml_tools, "chatml_tools.jinja")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RenderLongConversation, llama_tools, "llama_tools.jinja")
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return corlith::bench::runBenchmarks(argc, argv, "corlith_bench_jinja",
                                       "Rendering a 200-message, 20-tool conversation with chat "
                                       "templates of the shape real models use.");
}
