/*
 * Reads the optional parts of a request leniently and fills in the generation parameters. A value
 * of the wrong type does not fail the request here: it falls back to no tools or to temperature 0.
 */
#include "bridge/request_settings.h"

namespace corlith::bridge {

std::optional<std::vector<ToolSpec>> requestTools(const JSONValue& body) {
  const JSONValue* tools = body.find("tools");
  if (!tools || !tools->isArray() || tools->size() == 0) return std::nullopt;
  std::vector<ToolSpec> out;
  for (const auto& t : tools->asArray()) {
    // One bad element discards the whole list, including the tools already collected, so a request
    // never runs with part of its tools.
    if (!t.isObject()) return std::nullopt;  // not an array of objects: no tools
    out.push_back(t.asObject());
  }
  return out;
}

float requestTemperature(const JSONValue& body) {
  const JSONValue& t = body["temperature"];
  if (t.isBool()) return t.asBool() ? 1.0f : 0.0f;
  if (t.isNumber()) return static_cast<float>(t.asDouble());
  return 0.0f;
}

GenerateParameters bridgeGenerateParameters(int64_t maxTokens, float temperature) {
  GenerateParameters p;
  p.maxTokens = maxTokens;
  p.temperature = temperature;
  // A top-p of 1 and a min-p of 0 cut nothing from the distribution, which leaves temperature as
  // the request's only influence on sampling.
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.repetitionContextSize = 20;
  p.presenceContextSize = 20;
  p.frequencyContextSize = 20;
  p.toolCallPolicy =
      ToolCallPolicy{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::permissive};
  return p;
}

}  // namespace corlith::bridge
