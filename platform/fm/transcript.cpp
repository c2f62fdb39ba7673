/*
 * Renders transcripts as JSON values for inspection. The whole-transcript describe() walks the
 * entries in order and passes each one to the static overload, which dispatches on the entry's
 * type through the Describe visitor. Each result carries a "kind" that tells the reader which
 * other keys to expect. Absent optional values appear as null, so the keys of a given kind stay
 * the same.
 */
#include "platform/fm/transcript.h"

namespace corlith::fm {

namespace {

// Only the content of each segment is kept; an empty list gives an empty array.
JSONValue segmentsJSON(const std::vector<Transcript::Segment>& segments) {
  JSONArray out;
  for (const auto& s : segments) out.push_back(s.content);
  return out;
}

}  // namespace

JSONValue Transcript::describe(const GenerationOptions& o) {
  JSONObject out;
  out.set("initializer", o.initializer == GenerationOptions::Initializer::samplingMode
                             ? "samplingMode"
                             : "sampling");
  // Records only whether a sampling mode was given, not which one, so greedy and random both read
  // as "set".
  out.set("sampling", o.sampling ? JSONValue("set") : JSONValue());
  out.set("temperature", o.temperature ? JSONValue(*o.temperature) : JSONValue());
  out.set("maximumResponseTokens",
          o.maximumResponseTokens ? JSONValue(*o.maximumResponseTokens) : JSONValue());
  return out;
}

namespace {

JSONValue optionsJSON(const GenerationOptions& o) { return Transcript::describe(o); }

// std::visit needs a call operator for every alternative of Entry, so adding an entry type without
// an overload here stops the build.
struct Describe {
  JSONValue operator()(const Transcript::Instructions& e) const {
    JSONArray tools;
    for (const auto& t : e.toolDefinitions) {
      tools.push_back(JSONValue::object({{"name", t.name},
                                         {"description", t.description},
                                         {"parameters", t.parameters.describe()}}));
    }
    return JSONValue::object({{"kind", "instructions"},
                              {"id", e.id},
                              {"segments", segmentsJSON(e.segments)},
                              {"tools", JSONValue(std::move(tools))}});
  }
  JSONValue operator()(const Transcript::Prompt& e) const {
    // A prompt with no response format still gets the key, with null as its value.
    return JSONValue::object(
        {{"kind", "prompt"},
         {"id", e.id},
         {"segments", segmentsJSON(e.segments)},
         {"options", optionsJSON(e.options)},
         {"responseFormat", e.responseFormat ? e.responseFormat->schema.describe() : JSONValue()}});
  }
  JSONValue operator()(const Transcript::Response& e) const {
    return JSONValue::object(
        {{"kind", "response"}, {"id", e.id}, {"segments", segmentsJSON(e.segments)}});
  }
  JSONValue operator()(const Transcript::ToolCalls& e) const {
    JSONArray calls;
    for (const auto& c : e.calls) {
      // Arguments are stored as JSON text inside a string, not as a nested value, so a reader has
      // to parse them again to reach a field.
      calls.push_back(JSONValue::object(
          {{"id", c.id}, {"toolName", c.toolName}, {"arguments", c.arguments.jsonString()}}));
    }
    return JSONValue::object(
        {{"kind", "toolCalls"}, {"id", e.id}, {"calls", JSONValue(std::move(calls))}});
  }
  JSONValue operator()(const Transcript::ToolOutput& e) const {
    return JSONValue::object({{"kind", "toolOutput"},
                              {"id", e.id},
                              {"toolName", e.toolName},
                              {"segments", segmentsJSON(e.segments)}});
  }
};

}  // namespace

JSONValue Transcript::describe(const Entry& entry) { return std::visit(Describe{}, entry); }

JSONValue Transcript::describe() const {
  JSONArray out;
  // Passing an entry selects the static overload, so this does not call itself.
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

}  // namespace corlith::fm
