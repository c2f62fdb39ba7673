// Streams long model outputs through each dialect's tool-call processor in 4-byte chunks and
// prints MB/s for an output of size N and 2N: a linear processor takes about twice as long for
// twice the text. Two outputs per dialect: one large call (past the 64 KiB limit, then prose)
// and a code answer full of braces.
//   corlith_bench_tool_stream [megabytes [dialect [call|code]]]   (default 1, every dialect)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_processor.h"

using namespace corlith;

namespace {

std::string largeCall(ToolCallFormat f, size_t bytes) {
  std::string body(bytes, 'a');
  for (size_t i = 79; i < body.size(); i += 80) body[i] = ' ';
  std::string call;
  switch (f) {
    case ToolCallFormat::llama3: call = "<|python_tag|>{\"name\": \"f\", \"parameters\": {\"s\": \"" + body + "\"}}"; break;
    case ToolCallFormat::mistral: call = "[TOOL_CALLS]f[ARGS]{\"s\": \"" + body + "\"}"; break;
    case ToolCallFormat::lfm2: call = "<|tool_call_start|>[f(s='" + body + "')]<|tool_call_end|>"; break;
    case ToolCallFormat::xmlFunction:
    case ToolCallFormat::qwen35:
      call = "<tool_call>\n<function=f>\n<parameter=s>\n" + body + "\n</parameter>\n</function>\n</tool_call>";
      break;
    case ToolCallFormat::glm4: call = "<tool_call>f<arg_key>s</arg_key><arg_value>" + body + "</arg_value></tool_call>"; break;
    case ToolCallFormat::gemma4: call = "<|tool_call>call:f{s:<|\"|>" + body + "<|\"|>}<tool_call|>"; break;
    case ToolCallFormat::gemma: call = "<start_function_call>call:f{s:<escape>" + body + "<escape>}<end_function_call>"; break;
    case ToolCallFormat::kimiK2:
      call = "<|tool_calls_section_begin|><|tool_call_begin|>functions.f:0<|tool_call_argument_begin|>{\"s\": \"" +
             body + "\"}<|tool_call_end|><|tool_calls_section_end|>";
      break;
    case ToolCallFormat::minimaxM2:
      call = "<minimax:tool_call>\n<invoke name=\"f\">\n<parameter name=\"s\">" + body + "</parameter>\n</invoke>\n</minimax:tool_call>";
      break;
    case ToolCallFormat::tamrel:
      call = "<tamrel:function_calls>\n<tamrel:invoke name=\"f\">\n<tamrel:parameter name=\"s\">" + body +
             "</tamrel:parameter>\n</tamrel:invoke>\n</tamrel:function_calls>";
      break;
    default: call = "<tool_call>{\"name\": \"f\", \"arguments\": {\"s\": \"" + body + "\"}}</tool_call>"; break;
  }
  return "Calling it now. " + call + " And that is all.";
}

std::string codeAnswer(size_t bytes) {
  const std::string unit =
      "static int f(int x) {\n  if (x > 0) { return g({x, 1}); }\n  struct { int a; } s = {0};\n  return s.a;\n}\n";
  std::string out = "Here is the code:\n\n";
  while (out.size() < bytes) out += unit;
  return out;
}

double secondsFor(ToolCallFormat f, const std::string& text) {
  auto start = std::chrono::steady_clock::now();
  ToolCallProcessor p(f, std::nullopt);
  size_t visible = 0;
  for (size_t at = 0; at < text.size(); at += 4)
    for (const auto& o : p.processChunkOutputs(text.substr(at, 4))) visible += o.text.size();
  for (const auto& o : p.processEOSOutputs()) visible += o.text.size();
  auto end = std::chrono::steady_clock::now();
  if (visible == 0 && text.empty()) std::puts("");
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double megabytes = argc > 1 ? std::atof(argv[1]) : 1.0;
  size_t n = static_cast<size_t>(megabytes * 1024 * 1024);
  std::printf("%-14s %-6s %10s %10s %8s\n", "dialect", "output", "MB/s (N)", "MB/s (2N)", "2N/N");
  double slowest = 1e9;
  std::string onlyDialect = argc > 2 ? argv[2] : "", onlyKind = argc > 3 ? argv[3] : "";
  for (ToolCallFormat f : kAllToolCallFormats) {
    if (f == ToolCallFormat::gptOSS) continue;  // a token protocol, not a text dialect
    if (!onlyDialect.empty() && onlyDialect != rawValue(f)) continue;
    for (int kind = 0; kind < 2; ++kind) {
      if (!onlyKind.empty() && onlyKind != (kind == 0 ? "call" : "code")) continue;
      std::string one = kind == 0 ? largeCall(f, n) : codeAnswer(n);
      std::string two = kind == 0 ? largeCall(f, 2 * n) : codeAnswer(2 * n);
      double t1 = secondsFor(f, one), t2 = secondsFor(f, two);
      double r1 = one.size() / t1 / 1048576.0, r2 = two.size() / t2 / 1048576.0;
      slowest = std::min(slowest, std::min(r1, r2));
      std::printf("%-14s %-6s %10.1f %10.1f %8.2f\n", std::string(rawValue(f)).c_str(), kind == 0 ? "call" : "code",
                  r1, r2, t2 / t1);
    }
  }
  std::printf("slowest: %.1f MB/s\n", slowest);
  return 0;
}
