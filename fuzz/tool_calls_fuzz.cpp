// Model output reaching tool calling: fuzzed text in fuzzed chunks through the processor of one
// dialect, and the whole text through that dialect's parser. Input: a byte choosing the
// dialect, a byte seeding the chunking and options (1: tools, 2: ordered output, 4: strict
// validation, higher bits: the recovery policy), then the text.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/json/json.h"
#include "runtime/tools/tool_call_format.h"
#include "runtime/tools/tool_call_parser.h"
#include "runtime/tools/tool_call_policy.h"
#include "runtime/tools/tool_call_processor.h"

namespace {

corlith::ToolSpecList toolSpecs() {
  corlith::JSONValue specs = corlith::parseJSON(R"([
    {"type":"function","function":{"name":"get_weather","description":"Weather",
      "parameters":{"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"},
      "units":{"type":"string","enum":["c","f"]},"tags":{"type":"array","items":{"type":"string"}}},
      "required":["city"]}}},
    {"type":"function","function":{"name":"run","parameters":{"type":"object",
      "properties":{"cmd":{"type":"string"},"opts":{"type":"object"},"n":{"type":"number"},
      "ok":{"type":"boolean"}}}}}])");
  corlith::ToolSpecList out;
  for (const auto& s : specs.asArray()) out.push_back(s.asObject());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  if (size < 2) return 0;
  static const ToolSpecList specs = toolSpecs();
  ToolCallFormat format = kAllToolCallFormats[data[0] % kAllToolCallFormats.size()];
  fuzz::Choices choices(data[1]);
  std::optional<ToolSpecList> tools;
  if (data[1] & 1) tools = specs;
  bool ordered = data[1] & 2;
  // Arguments checked against the tools' schemas, and the recovery policy: the default
  // (conservative) when the higher bits are clear.
  ToolCallPolicy policy;
  if (data[1] & 4) policy.validation = ToolCallValidationPolicy::strict;
  policy.recovery =
      kAllToolCallRecoveryPolicies[(1 + (data[1] >> 3)) % kAllToolCallRecoveryPolicies.size()];
  std::string text(fuzz::asText(data + 2, size - 2));

  ToolCallProcessor processor(format, tools, policy);
  // Texts under 4 KiB come in chunks of 1-8 bytes (a quarter of them up to 64); longer ones in
  // chunks that grow with them, so that a 64 KiB text is some hundreds of chunks and not
  // thousands: each chunk has a fixed cost, many times larger under the sanitizers, and long
  // texts would otherwise take most of a run.
  const size_t unit = 1 + text.size() / 4096;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = 1 + choices.below((choices.below(4) == 0 ? 64 : 8) * unit);
    std::string chunk = text.substr(pos, n);
    pos += chunk.size();
    if (ordered)
      (void)processor.processChunkOutputs(chunk);
    else
      (void)processor.processChunk(chunk);
  }
  if (ordered)
    (void)processor.processEOSOutputs();
  else
    (void)processor.processEOS(true);
  for (const auto& call : processor.drainToolCalls()) (void)call;
  (void)processor.drainRejectedToolCalls();
  (void)processor.drainRecoveryEvents();

  auto parser = createParser(format);
  (void)parser->parse(text, tools);
  (void)parser->parseAll(text, tools);
  (void)parser->parseEOS(text, tools);
  return 0;
}
