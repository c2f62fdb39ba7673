// A chat template parsed and rendered. Input: the template, then optionally a NUL and a JSON
// object of variables (a small conversation when absent or unreadable).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/jinja/jinja.h"
#include "platform/json/json.h"

namespace {

const char* kContext = R"({"messages":[{"role":"system","content":"Be brief."},
  {"role":"user","content":"Hi <b>&</b>"},{"role":"assistant","content":"Hello",
  "tool_calls":[{"type":"function","function":{"name":"f","arguments":{"a":1,"b":[true,null]}}}]},
  {"role":"tool","content":"{\"ok\":1.5}"}],
  "tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object",
  "properties":{"a":{"type":"integer"}},"required":["a"]}}}],
  "add_generation_prompt":true,"bos_token":"<s>","eos_token":"</s>"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  static const JSONValue fallback = parseJSON(kContext);
  auto [source, variables] = fuzz::splitAtNul(fuzz::asText(data, size));
  JSONValue context = fallback;
  if (!variables.empty()) {
    try {
      JSONValue v = parseJSON(variables);
      if (v.isObject()) context = v;
    } catch (const JSONError&) {
    }
  }
  // Tighter bounds than a real render so each run stays short; the checks are the same.
  jinja::TemplateOptions options;
  options.limits.maxLoopIterations = 20'000;
  options.limits.maxOutputBytes = 1 << 20;
  try {
    jinja::Template t(source, options);
    (void)t.render(context.asObject());
  } catch (const jinja::TemplateError&) {
  }
  return 0;
}
