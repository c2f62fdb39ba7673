// Streams model outputs through each dialect's tool-call processor and prints the time per byte
// for growing sizes: one call of 8 to 256 KiB (past the 64 KiB limit it is rejected; "dense"
// when its argument is full of ">" and "}"), and prose
// with braces, brackets, quotes and tags of 0.5 to 2 MiB, in 1-byte, 4-byte and whole chunks,
// with and without declared tools; and a near miss of the start tag followed by a long text
// (held, since it may still close); and many small calls between prose, 64 KiB to 1 MiB
// ("frames", the whole text one chunk as a model server may hand it). A linear processor keeps the
// time per byte flat as the size grows; the last column is the largest time per byte over that of
// the smallest size (past the limit a call is skipped, which is cheaper than reading it, so larger
// calls may cost less per byte).
//   corlith_bench_tool_stream [dialect|all [call|dense|prose|held|frames|all [1|4|whole|all
//   [tools|none|all]]]]
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_parser.h"
#include "runtime/tools/tool_call_processor.h"
#include "tools/program_options.h"

using namespace corlith;

namespace {

std::string argument(size_t bytes, bool dense = false) {
  std::string body(bytes, 'a');
  for (size_t i = 79; i < body.size(); i += 80) body[i] = ' ';
  // Dense: a ">" and a "}" every 16 bytes, the characters that may end a tag or an object.
  if (dense)
    for (size_t i = 7; i + 8 < body.size(); i += 16) body[i] = '>', body[i + 8] = '}';
  return body;
}

std::string largeCall(ToolCallFormat f, size_t bytes, bool dense = false) {
  std::string body = argument(bytes, dense);
  std::string call;
  switch (f) {
    case ToolCallFormat::llama3:
      call =
          "<|python_tag|>{\"name\": \"get_weather\", \"parameters\": {\"city\": \"" + body + "\"}}";
      break;
    case ToolCallFormat::mistral:
      call = "[TOOL_CALLS]get_weather[ARGS]{\"city\": \"" + body + "\"}";
      break;
    case ToolCallFormat::lfm2:
      call = "<|tool_call_start|>[get_weather(city='" + body + "')]<|tool_call_end|>";
      break;
    case ToolCallFormat::xmlFunction:
    case ToolCallFormat::qwen35:
      call = "<tool_call>\n<function=get_weather>\n<parameter=city>\n" + body +
             "\n</parameter>\n</function>\n</tool_call>";
      break;
    case ToolCallFormat::glm4:
      call = "<tool_call>get_weather<arg_key>city</arg_key><arg_value>" + body +
             "</arg_value></tool_call>";
      break;
    case ToolCallFormat::gemma4:
      call = "<|tool_call>call:get_weather{city:<|\"|>" + body + "<|\"|>}<tool_call|>";
      break;
    case ToolCallFormat::gemma:
      call = "<start_function_call>call:get_weather{city:<escape>" + body +
             "<escape>}<end_function_call>";
      break;
    case ToolCallFormat::kimiK2:
      call =
          "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0<|tool_call_"
          "argument_begin|>"
          "{\"city\": \"" +
          body + "\"}<|tool_call_end|><|tool_calls_section_end|>";
      break;
    case ToolCallFormat::minimaxM2:
      call = "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter name=\"city\">" +
             body + "</parameter>\n</invoke>\n</minimax:tool_call>";
      break;
    case ToolCallFormat::tamrel:
      call =
          "<tamrel:function_calls>\n<tamrel:invoke name=\"get_weather\">\n<tamrel:parameter "
          "name=\"city\">" +
          body + "</tamrel:parameter>\n</tamrel:invoke>\n</tamrel:function_calls>";
      break;
    case ToolCallFormat::json:
    case ToolCallFormat::gptOSS:
      call = "<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"" + body +
             "\"}}</tool_call>";
      break;
  }
  return "Calling it now. " + call + " And that is all.";
}

// Prose that keeps the scanners busy: braces that open no object and objects that are no
// calls, citation marks, quoted words, inline code, comparisons and harmless tags.
std::string prose(size_t bytes) {
  const std::string unit =
      "Sets {a, b} and {c} are small; the map {\"k\": 1} is JSON [1] and \"quoted\" words stay "
      "text. "
      "Use `f(x)` when x < y, or <b>bold</b> [see 2]; code: if (x) { return {x, 1}; }\n";
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

// Many small calls in the dialect, each between two sentences of prose.
std::string manyFrames(ToolCallFormat f, size_t bytes) {
  const std::string unit = largeCall(f, 24) + "\n";
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// A start tag that stops two characters short, then a long text with no ">": the near miss
// is held until its ">" comes (or the limit), so every chunk meets a long held text.
std::string heldNearMiss(ToolCallFormat f, size_t bytes) {
  std::optional<std::string> tag = createParser(f)->startTag();
  std::string near = tag && tag->size() > 2 ? tag->substr(0, tag->size() - 2) : "<|python_ta";
  return "Before " + near + " " + argument(bytes) + " after.";
}

ToolSpecList declaredTools() {
  ToolSpecList list;
  for (const char* name : {"get_weather", "get_time"})
    list.push_back(JSONObject{
        {"type", "function"},
        {"function", JSONObject{{"name", name}, {"parameters", JSONObject{{"type", "object"}}}}}});
  return list;
}

// The calling thread's CPU time: on a shared machine the wall clock also counts the time other
// programs hold the core.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds to stream `text` in chunks of `chunk` bytes (0: whole), best of `runs`.
double secondsFor(ToolCallFormat f, bool tools, const std::string& text, size_t chunk, int runs) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    double start = threadSeconds();
    ToolCallProcessor p(f, tools ? std::optional<ToolSpecList>(declaredTools()) : std::nullopt);
    size_t step = chunk == 0 ? text.size() : chunk, outputs = 0;
    std::string piece;
    for (size_t at = 0; at < text.size(); at += step) {
      piece.assign(text, at, step);
      outputs += p.processChunkOutputs(piece).size();
    }
    outputs += p.processEOSOutputs().size();
    double end = threadSeconds();
    if (outputs == 0 && !text.empty()) std::fputs("", stdout);
    best = std::min(best, end - start);
  }
  return best;
}

bool selected(const std::string& filter, const std::string& value) {
  return filter == "all" || filter == value;
}

constexpr const char* kUsage =
    R"(usage: corlith_bench_tool_stream [dialect|all [call|dense|prose|held|all [1|4|whole|all [tools|none|all]]]]

Streams model outputs through each dialect's tool-call processor and prints the time per byte
for growing sizes (a linear processor keeps it flat).
)";
}  // namespace

int main(int argc, char** argv) {
  if (auto status =
          corlith::tools::answerHelpOrVersion(argc, argv, "corlith_bench_tool_stream", kUsage))
    return *status;
  std::string onlyDialect = argc > 1 ? argv[1] : "all", onlyKind = argc > 2 ? argv[2] : "all";
  std::string onlyChunk = argc > 3 ? argv[3] : "all", onlyTools = argc > 4 ? argv[4] : "all";
  const std::vector<size_t> callSizes = {8 << 10,  16 << 10,  32 << 10,
                                         64 << 10, 128 << 10, 256 << 10};
  const std::vector<size_t> proseSizes = {512 << 10, 1 << 20, 2 << 20};
  const std::vector<size_t> frameSizes = {64 << 10, 256 << 10, 1 << 20};
  const std::vector<std::pair<std::string, size_t>> chunkings = {{"1", 1}, {"4", 4}, {"whole", 0}};

  std::printf(
      "ns per byte of thread CPU time; call sizes 8/16/32/64/128/256 KiB, prose sizes 0.5/1/2 MiB, "
      "frames 64/256/1024 KiB; growth = worst / smallest\n");
  std::printf("%-12s %-5s %-5s %-5s %s\n", "dialect", "kind", "chunk", "tools",
              "ns/byte by size ... growth");
  double worstGrowth = 0, worstNs = 0;
  for (ToolCallFormat f : kAllToolCallFormats) {
    std::string name(rawValue(f));
    if (!selected(onlyDialect, name)) continue;
    for (const char* kind : {"call", "dense", "prose", "held", "frames"}) {
      if (!selected(onlyKind, kind)) continue;
      const std::string k = kind;
      const auto& sizes = k == "prose" ? proseSizes : k == "frames" ? frameSizes : callSizes;
      std::vector<std::string> texts;
      for (size_t n : sizes)
        texts.push_back(k == "call"     ? largeCall(f, n)
                        : k == "dense"  ? largeCall(f, n, true)
                        : k == "prose"  ? prose(n)
                        : k == "frames" ? manyFrames(f, n)
                                        : heldNearMiss(f, n));
      for (const auto& [chunkName, chunk] : chunkings) {
        if (!selected(onlyChunk, chunkName)) continue;
        for (bool tools : {false, true}) {
          if (!selected(onlyTools, tools ? "tools" : "none")) continue;
          std::printf("%-12s %-5s %-5s %-5s", name.c_str(), kind, chunkName.c_str(),
                      tools ? "tools" : "none");
          double first = 0, hi = 0;
          for (const auto& text : texts) {
            // Best of several: on a shared machine one run can stall for milliseconds.
            int runs = k == "prose" || k == "frames" ? 3 : 5;
            double ns =
                secondsFor(f, tools, text, chunk, runs) * 1e9 / static_cast<double>(text.size());
            if (first == 0) first = ns;
            hi = std::max(hi, ns);
            std::printf(" %8.2f", ns);
          }
          std::printf("   %5.2f\n", hi / first);
          std::fflush(stdout);
          worstGrowth = std::max(worstGrowth, hi / first);
          worstNs = std::max(worstNs, hi);
        }
      }
    }
  }
  std::printf("largest growth: %.2f; slowest: %.2f ns/byte\n", worstGrowth, worstNs);
  return 0;
}
