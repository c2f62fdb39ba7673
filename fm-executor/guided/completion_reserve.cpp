/*
 * Estimates how many tokens a small instance of a JSON schema takes by building one and encoding
 * it. The builder walks the schema recursively, taking the first option wherever there is a choice
 * and leaving out optional properties. A byte budget derived from the token cap travels down the
 * recursion, and a shared flag reports when it was overrun. The estimate then tells two failures
 * apart: too large gives the cap, not understood gives the default.
 */
#include "fm-executor/guided/completion_reserve.h"

#include <algorithm>

#include "platform/json/json.h"

namespace corlith {

namespace {

std::optional<std::string> jsonEncode(const JSONValue& value) {
  try {
    return writeJSON(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const JSONValue* member(const JSONObject& object, std::string_view key) { return object.find(key); }

// Text longer than the bound stops the building; the caller learns it through `exceeded`.
struct Budget {
  size_t maxBytes;
  bool* exceeded;
  bool fits(size_t bytes) const {
    if (bytes <= maxBytes) return true;
    if (exceeded) *exceeded = true;
    return false;
  }
};

}  // namespace

// The order of the checks matters: a fixed value is looked for before "type", so
// {"type":"string","const":"abc"} gives "abc" in quotes and not an empty string.
std::optional<std::string> CompletionReserve::synthesizeMinimalJSON(
    const JSONObject& schema, const JSONObject& defs, const std::set<std::string>& visited,
    size_t maxBytes, bool* exceeded) {
  const Budget budget{maxBytes, exceeded};
  auto inner = [&](const JSONObject& s, const std::set<std::string>& v) {
    return synthesizeMinimalJSON(s, defs, v, maxBytes, exceeded);
  };
  if (const JSONValue* ref = member(schema, "$ref"); ref && ref->isString()) {
    const std::string prefix = "#/$defs/";
    const std::string& target = ref->asString();
    if (target.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string name = target.substr(prefix.size());
    const JSONValue* def = defs.find(name);
    // A name already on this path means the definition contains itself, so the walk gives up
    // instead of recursing forever. `deeper` is a copy, which lets two sibling properties refer to
    // the same definition.
    if (visited.count(name) || def == nullptr || !def->isObject()) return std::nullopt;
    std::set<std::string> deeper = visited;
    deeper.insert(name);
    return inner(def->asObject(), deeper);
  }
  // A fixed value is its own shortest instance; tool-call envelopes name their tool this way.
  if (const JSONValue* fixed = member(schema, "const")) return jsonEncode(*fixed);
  if (const JSONValue* values = member(schema, "enum");
      values && values->isArray() && values->size() > 0)
    return jsonEncode((*values)[0]);
  const JSONValue* choices = member(schema, "anyOf");
  // "oneOf" is read only when there is no "anyOf". The first choice is taken, but only if all of
  // them are objects; otherwise the walk falls through to "type".
  if (choices == nullptr) choices = member(schema, "oneOf");
  if (choices && choices->isArray() && choices->size() > 0 && (*choices)[0].isObject()) {
    bool allObjects = true;
    for (size_t i = 0; i < choices->size(); ++i)
      allObjects = allObjects && (*choices)[i].isObject();
    if (allObjects) return inner((*choices)[0].asObject(), visited);
  }
  const JSONValue* type = member(schema, "type");
  if (type == nullptr || !type->isString()) return std::nullopt;
  const std::string& kind = type->asString();
  if (kind == "string") return std::string("\"\"");
  if (kind == "integer" || kind == "number") return std::string("0");
  if (kind == "boolean") return std::string("false");
  if (kind == "null") return std::string("null");
  if (kind == "object") {
    const JSONValue* required = member(schema, "required");
    const JSONValue* properties = member(schema, "properties");
    if (!required || !required->isArray() || !properties || !properties->isObject())
      return std::string("{}");
    // A "required" list with an entry that is not a string is treated like a missing one.
    for (size_t i = 0; i < required->size(); ++i)
      if (!(*required)[i].isString()) return std::string("{}");
    std::string out = "{";
    for (size_t i = 0; i < required->size(); ++i) {
      const std::string& name = (*required)[i].asString();
      const JSONValue* property = properties->asObject().find(name);
      if (property == nullptr || !property->isObject()) return std::nullopt;
      auto part = inner(property->asObject(), visited);
      if (!part) return std::nullopt;
      // The 5 covers a comma, two quotes, a colon and the closing brace. For the first property,
      // which has no comma, this is one byte more than needed.
      if (!budget.fits(out.size() + name.size() + part->size() + 5)) return std::nullopt;
      if (i > 0) out += ",";
      out += "\"" + name + "\":" + *part;
    }
    return out + "}";
  }
  if (kind == "array") {
    const JSONValue* minItems = member(schema, "minItems");
    const JSONValue* items = member(schema, "items");
    if (minItems && minItems->isInt() && minItems->asInt() > 0 && items && items->isObject()) {
      auto item = inner(items->asObject(), visited);
      if (item) {
        // Sized before it is built: the count alone may ask for more than memory holds.
        const auto count = static_cast<uint64_t>(minItems->asInt());
        // Each item costs its text and one more byte for a comma, and the last item's spare byte
        // pays for one bracket, so only one is added. 1000 items of "0" take 1000 × 2 + 1 = 2001
        // bytes.
        const uint64_t each = item->size() + 1;
        // The division tests for overflow before multiplying; a product that would not fit becomes
        // SIZE_MAX.
        const uint64_t bytes = count > (SIZE_MAX - 1) / each ? SIZE_MAX : count * each + 1;
        if (!budget.fits(static_cast<size_t>(bytes))) return std::nullopt;
        std::string out = "[";
        out.reserve(static_cast<size_t>(count * each + 1));
        for (uint64_t i = 0; i < count; ++i) out += (i > 0 ? "," : "") + *item;
        return out + "]";
      }
    }
    return std::string("[]");
  }
  return std::nullopt;
}

int CompletionReserve::estimate(const std::string& schemaJSON, const Tokenizer& tokenizer,
                                int defaultReserve, int cap) {
  JSONValue schema;
  try {
    schema = parseJSON(schemaJSON);
  } catch (const std::exception&) {
    return defaultReserve;
  }
  if (!schema.isObject()) return defaultReserve;
  static const JSONObject noDefs;
  const JSONValue* defs = schema.find("$defs");
  // A negative cap counts as 0 here, since a cast to size_t would make it huge. A cap of 100
  // allows 1600 bytes, so the 2001-byte array above would be refused and estimated at 100.
  const size_t maxBytes = static_cast<size_t>(std::max(cap, 0)) * kBytesPerTokenBound;
  bool exceeded = false;
  auto text =
      synthesizeMinimalJSON(schema.asObject(), defs && defs->isObject() ? defs->asObject() : noDefs,
                            {}, maxBytes, &exceeded);
  // Tested before `text`, because the flag can be set while text is still returned: an array whose
  // item overran the budget comes back as "[]".
  if (exceeded) return cap;
  if (!text) return defaultReserve;
  return std::min(cap, static_cast<int>(tokenizer.encode(*text, true).size()));
}

}  // namespace corlith
