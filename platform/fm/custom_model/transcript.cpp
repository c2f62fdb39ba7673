/*
 * Renders transcripts as JSON, from the whole conversation down to single segments. `describe` on
 * a transcript calls `describe` on each entry, which writes the kind and id and then the fields of
 * that entry type, passing its segments on to the segment overload. Each level picks its fields by
 * visiting a variant, so a new alternative must be handled here before the code compiles.
 */
#include "platform/fm/custom_model/transcript.h"

#include "platform/fm/custom_model/visiting.h"

namespace corlith::fm::custom {

namespace {

// Keeps the segment order; an entry without segments gives an empty array, so the key is still
// present.
JSONValue segmentsJSON(const std::vector<Transcript::Segment>& segments) {
  JSONArray out;
  for (const auto& s : segments) out.push_back(Transcript::describe(s));
  return out;
}

JSONValue toolJSON(const Transcript::ToolDefinition& t) {
  return JSONValue::object({{"name", t.name},
                            {"description", t.description},
                            {"parameters", t.parameters.jsonSchema()}});
}

}  // namespace

// Segment ids are left out of the result, so two segments that differ only in id are described
// alike.
JSONValue Transcript::describe(const Segment& segment) {
  return std::visit(
      Overloaded{
          [](const TextSegment& s) {
            return JSONValue::object({{"text", s.content}});
          },
          [](const StructuredSegment& s) {
            return JSONValue::object({{"structure", s.content.value()}, {"source", s.source}});
          },
          [](const AttachmentSegment& s) {
            // The pixels are not written. A 2 by 3 image stored upright gives {"image": {"width":
            // 2, "height": 3, "orientation": 1}}; the cast turns the enum into its number.
            JSONValue content =
                std::visit(Overloaded{[](const ImageAttachment& a) {
                                        return JSONValue::object(
                                            {{"image", JSONValue::object({
                                                           {"width", a.ciImage.width},
                                                           {"height", a.ciImage.height},
                                                           {"orientation", int(a.orientation)},
                                                       })}});
                                      },
                                      [](const OtherAttachment& a) {
                                        return JSONValue::object({{"other", a.kind}});
                                      }},
                           s.content);
            return JSONValue::object({{"attachment", content}, {"label", textOrNull(s.label)}});
          },
          [](const OtherSegment& s) {
            return JSONValue::object({{"other", s.kind}});
          },
      },
      segment);
}

// The lambdas return `std::string` by value because a visit needs one common return type, and an
// other entry supplies its own text. `LanguageModelError` also lists unsupported entries by these
// names.
std::string Transcript::kindName(const Entry& entry) {
  return std::visit(Overloaded{[](const Instructions&) { return std::string("instructions"); },
                               [](const Prompt&) { return std::string("prompt"); },
                               [](const Response&) { return std::string("response"); },
                               [](const Reasoning&) { return std::string("reasoning"); },
                               [](const ToolCalls&) { return std::string("toolCalls"); },
                               [](const ToolOutput&) { return std::string("toolOutput"); },
                               [](const OtherEntry& e) { return e.kind; }},
                    entry);
}

// One generic lambda serves all entry types, so each of them must have a string member `id`. The
// spelled-out return type matters: without it the lambda would return a copy and the reference
// would dangle. The result is valid only as long as the entry is.
const std::string& Transcript::entryID(const Entry& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.id; }, entry);
}

JSONValue Transcript::describe(const Entry& entry) {
  JSONObject out;
  out.set("kind", kindName(entry));
  out.set("id", entryID(entry));
  // An other entry adds nothing here, so its description is just the kind and id.
  std::visit(
      Overloaded{
          [&](const Instructions& e) {
            out.set("segments", segmentsJSON(e.segments));
            // "tools" is written even when there are no definitions, as an empty array.
            JSONArray tools;
            for (const auto& t : e.toolDefinitions) tools.push_back(toolJSON(t));
            out.set("tools", JSONValue(std::move(tools)));
          },
          [&](const Prompt& e) {
            out.set("segments", segmentsJSON(e.segments));
            // Unlike "tools", this key is absent when no format was asked for. The prompt's
            // generation options are not part of the description.
            if (e.responseFormat) out.set("responseFormat", e.responseFormat->schema.jsonSchema());
          },
          [&](const Response& e) { out.set("segments", segmentsJSON(e.segments)); },
          [&](const Reasoning& e) { out.set("segments", segmentsJSON(e.segments)); },
          [&](const ToolCalls& e) {
            // Calls keep their order, and the arguments go in as a JSON value, not as encoded
            // text.
            JSONArray calls;
            for (const auto& c : e.calls) {
              calls.push_back(JSONValue::object(
                  {{"id", c.id}, {"toolName", c.toolName}, {"arguments", c.arguments.value()}}));
            }
            out.set("calls", JSONValue(std::move(calls)));
          },
          [&](const ToolOutput& e) {
            out.set("toolName", e.toolName);
            out.set("segments", segmentsJSON(e.segments));
          },
          [&](const OtherEntry&) {},
      },
      entry);
  return out;
}

// The array follows the entry order; an empty transcript gives an empty array.
JSONValue Transcript::describe() const {
  JSONArray out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

}  // namespace corlith::fm::custom
