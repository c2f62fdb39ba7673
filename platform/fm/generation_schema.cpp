/*
 * Builds schema trees at run time and renders them as JSON. Each factory sets the kind and only
 * the fields that belong to it, leaving the others at their defaults, so readers must look at the
 * kind first. describe() follows the same rule and recurses through properties and array items
 * until it reaches leaves.
 */
#include "platform/fm/generation_schema.h"

namespace corlith::fm {

DynamicGenerationSchema DynamicGenerationSchema::object(std::string name,
                                                        std::optional<std::string> description,
                                                        std::vector<Property> properties) {
  DynamicGenerationSchema s;
  s.kind_ = Kind::object;
  s.name_ = std::move(name);
  s.description_ = std::move(description);
  s.properties_ = std::move(properties);
  return s;
}

DynamicGenerationSchema DynamicGenerationSchema::arrayOf(DynamicGenerationSchema item,
                                                         std::optional<int64_t> minimumElements,
                                                         std::optional<int64_t> maximumElements) {
  DynamicGenerationSchema s;
  s.kind_ = Kind::array;
  // A class cannot hold itself by value, so the item sits behind a pointer. It is const because
  // copies of this schema share it.
  s.item_ = std::make_shared<const DynamicGenerationSchema>(std::move(item));
  s.minimum_ = minimumElements;
  s.maximum_ = maximumElements;
  return s;
}

DynamicGenerationSchema DynamicGenerationSchema::ofType(GenerableType type,
                                                        std::vector<GenerationGuide> guides) {
  DynamicGenerationSchema s;
  s.kind_ = Kind::leaf;
  s.type_ = type;
  s.guides_ = std::move(guides);
  return s;
}

namespace {

const char* typeName(GenerableType t) {
  switch (t) {
    case GenerableType::string:
      return "string";
    case GenerableType::integer:
      return "integer";
    case GenerableType::double_:
      return "double";
    case GenerableType::boolean:
      return "boolean";
  }
  // The switch handles every enumerator; this line is reached only by a value outside the enum.
  return "string";
}

}  // namespace

JSONValue DynamicGenerationSchema::describe() const {
  JSONObject out;
  switch (kind_) {
    case Kind::object: {
      out.set("kind", "object");
      out.set("name", name_);
      if (description_) out.set("description", *description_);
      JSONArray props;
      for (const auto& p : properties_) {
        JSONObject po;
        po.set("name", p.name);
        if (p.description) po.set("description", *p.description);
        po.set("optional", p.isOptional);
        // Every property needs a non-null schema, since the pointer is followed without a test.
        po.set("schema", p.schema->describe());
        props.push_back(std::move(po));
      }
      out.set("properties", std::move(props));
      break;
    }
    case Kind::array:
      out.set("kind", "array");
      out.set("items", item_->describe());
      // A limit that was not given is left out rather than written as null.
      if (minimum_) out.set("min", *minimum_);
      if (maximum_) out.set("max", *maximum_);
      break;
    case Kind::leaf: {
      out.set("kind", typeName(type_));
      if (!guides_.empty()) {
        JSONArray choices;
        // Only the first guide is described. A string leaf with the choices "a" and "b" gives kind
        // "string" and anyOf ["a", "b"]; further guides do not show up here.
        for (const auto& c : guides_.front().anyOfChoices) choices.push_back(c);
        out.set("anyOf", std::move(choices));
      }
      break;
    }
  }
  return out;
}

}  // namespace corlith::fm
