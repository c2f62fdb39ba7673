/*
 * Rebuilds a JSON schema as a DynamicGenerationSchema by walking it recursively. dynamic() checks
 * the root and starts convert() at level 1; convert() calls itself for object properties and array
 * items and assembles the result from the inside out. A missing or unknown type throws, while
 * malformed optional keywords are ignored.
 */
#include "system-model/apple_schema.h"

#include <algorithm>

#include "system-model/apple_request_contract.h"
#include "system-model/bridge_input.h"

namespace corlith::AppleSchema {

namespace {

// Expects an object: dynamic() checks the root, and the recursive calls pass values already tested
// with isObject(). Names grow with the path to keep nested schemas apart: from "args", a property
// "tags" holding an array is converted as "args_tags" and its items as "args_tagsItem".
fm::DynamicGenerationSchema convert(const JSONValue& schema, const std::string& name, int depth) {
  // The root counts as level 1, so level 64 is still converted and level 65 throws.
  if (depth > kMaxDepth) throw BridgeInput::invalid();
  const JSONValue* typeValue = schema.find("type");
  if (!typeValue || !typeValue->isString()) throw BridgeInput::invalid();
  const std::string& type = typeValue->asString();

  if (type == "object") {
    const JSONObject* properties = nullptr;
    if (const JSONValue* p = schema.find("properties"); p && p->isObject()) {
      const auto& obj = p->asObject();
      bool allObjects =
          std::all_of(obj.begin(), obj.end(), [](const auto& e) { return e.second.isObject(); });
      // A single property that is not an object discards the whole map, and the result is an
      // object without properties.
      if (allObjects) properties = &obj;
    }
    std::vector<std::string> required;
    if (const JSONValue* r = schema.find("required"); r && r->isArray()) {
      const auto& arr = r->asArray();
      // Likewise all or nothing: one entry that is not a string leaves the list empty, which makes
      // every property optional.
      if (std::all_of(arr.begin(), arr.end(), [](const JSONValue& v) { return v.isString(); }))
        for (const auto& v : arr) required.push_back(v.asString());
    }
    std::vector<const JSONObject::Entry*> entries;
    if (properties)
      for (const auto& e : *properties) entries.push_back(&e);
    // Sorted by name so that the property order does not depend on the key order of the request.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::vector<fm::DynamicGenerationSchema::Property> props;
    for (const auto* e : entries) {
      fm::DynamicGenerationSchema::Property prop;
      prop.name = e->first;
      if (const JSONValue* d = e->second.find("description"); d && d->isString())
        prop.description = d->asString();
      prop.schema = std::make_shared<const fm::DynamicGenerationSchema>(
          convert(e->second, name + "_" + e->first, depth + 1));
      prop.isOptional = std::find(required.begin(), required.end(), e->first) == required.end();
      props.push_back(std::move(prop));
    }
    std::optional<std::string> description;
    if (const JSONValue* d = schema.find("description"); d && d->isString())
      description = d->asString();
    return fm::DynamicGenerationSchema::object(name, std::move(description), std::move(props));
  }
  if (type == "array") {
    const JSONValue* items = schema.find("items");
    if (!items || !items->isObject()) throw BridgeInput::invalid();
    auto item = convert(*items, name + "Item", depth + 1);
    // A bound that is absent or not a whole number is passed as no bound.
    return fm::DynamicGenerationSchema::arrayOf(
        std::move(item), AppleRequestContract::integer(schema.find("minItems")),
        AppleRequestContract::integer(schema.find("maxItems")));
  }
  if (type == "string") {
    // An empty enum, or one with an entry that is not a string, falls through to the plain string
    // type.
    if (const JSONValue* e = schema.find("enum"); e && e->isArray() && !e->asArray().empty()) {
      const auto& arr = e->asArray();
      if (std::all_of(arr.begin(), arr.end(), [](const JSONValue& v) { return v.isString(); })) {
        std::vector<std::string> choices;
        for (const auto& v : arr) choices.push_back(v.asString());
        return fm::DynamicGenerationSchema::ofType(
            fm::GenerableType::string, {fm::GenerationGuide::anyOf(std::move(choices))});
      }
    }
    return fm::DynamicGenerationSchema::ofType(fm::GenerableType::string);
  }
  if (type == "integer") return fm::DynamicGenerationSchema::ofType(fm::GenerableType::integer);
  if (type == "number") return fm::DynamicGenerationSchema::ofType(fm::GenerableType::double_);
  if (type == "boolean") return fm::DynamicGenerationSchema::ofType(fm::GenerableType::boolean);
  throw BridgeInput::invalid();
}

}  // namespace

fm::DynamicGenerationSchema dynamic(const JSONValue& schema, const std::string& name) {
  if (!schema.isObject()) throw BridgeInput::invalid();
  return convert(schema, name, 1);
}

}  // namespace corlith::AppleSchema
