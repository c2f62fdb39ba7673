/*
 * Refuses JSON Schemas from which no finite value can be written, or which use an "allOf" of
 * several schemas. The text is parsed, and SchemaGraph turns each schema position it reaches into
 * a Node whose children are the positions its value depends on. Repeated passes over the nodes
 * then mark those that can finish, and an unmarked "$ref" or root raises the error. A structural
 * tag is walked for its embedded schemas, each of which gets a graph of its own. Text that does
 * not parse passes without an error.
 */
#include "fm-executor/guided/schema_support.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "fm-executor/guided/grammar_error.h"
#include "platform/json/json.h"

namespace corlith {

namespace {

// One schema position as the engine reads it: the first of "$ref", "const", "enum",
// "anyOf"/"oneOf", "allOf", then the type's own keywords decides what it is.
struct Node {
  // Says how `finite` follows from `children`. With an empty list everyChild holds and oneChild
  // fails, so describe must leave an empty "anyOf" at nothing.
  enum class Needs { nothing, everyChild, oneChild, impossible };
  Needs needs = Needs::nothing;
  std::vector<int> children;  // whose values this one is made of (per `needs`)
  // The node's own finiteness does not wait for these, but they are in the graph, so a dead-end
  // "$ref" below an optional member is still refused.
  std::vector<int> nested;    // other schemas it compiles (optional members)
  const std::string* ref = nullptr;
  bool finite = false;  // admits a value of finite size
};

// Nodes and ids point into the parsed document, which must outlive the graph and stay unchanged
// meanwhile.
class SchemaGraph {
 public:
  explicit SchemaGraph(const JSONValue& root) : root_(root) {}

  void check() {
    std::vector<std::pair<const JSONValue*, int>> pending;
    // Gives a schema its id on first sight and queues it once. A later sight returns the same id,
    // so the walk ends even where references form a cycle.
    auto idOf = [&](const JSONValue* schema) {
      auto [it, added] = ids_.try_emplace(schema, static_cast<int>(nodes_.size()));
      if (added) {
        nodes_.emplace_back();
        pending.emplace_back(schema, it->second);
      }
      return it->second;
    };
    idOf(&root_);
    while (!pending.empty()) {
      auto [schema, id] = pending.back();
      pending.pop_back();
      // describe can grow nodes_ through idOf and so move its elements; the result is stored by
      // index once it has returned.
      Node node = describe(*schema, idOf);
      nodes_[id] = std::move(node);
    }
    // Least fixed point: a cycle with no way out stays without a finite value.
    for (bool changed = true; changed;) {
      // An optional "next": {"$ref": "#"} leaves the root without children, so the first pass
      // marks node 0 and then node 1. With "next" required, 0 waits for 1 and 1 for 0: the pass
      // changes nothing and both stay unmarked.
      changed = false;
      for (Node& node : nodes_) {
        if (node.finite) continue;
        bool finite = false;
        switch (node.needs) {
          case Node::Needs::nothing:
            finite = true;
            break;
          case Node::Needs::impossible:
            finite = false;
            break;
          case Node::Needs::everyChild:
            finite = true;
            for (int c : node.children) finite = finite && nodes_[c].finite;
            break;
          case Node::Needs::oneChild:
            for (int c : node.children) finite = finite || nodes_[c].finite;
            break;
        }
        if (finite) changed = node.finite = true;
      }
    }
    for (const Node& node : nodes_)
      if (node.ref && !node.finite)
        refuse(
            "The schema's \"$ref\" \"" + *node.ref +
            "\" leads back to itself before any value is written, so no output can end; recursive "
            "references are supported only through an optional member");
    // Id 0 is the root, registered first. This catches dead ends without a "$ref", such as
    // {"enum": []}.
    if (!nodes_[0].finite) refuse("The schema admits no JSON value");
  }

 private:
  [[noreturn]] static void refuse(const std::string& text) {
    throw GrammarError::invalidJSONSchema(text);
  }

  // The schema at a "#/a/b" reference, or none when it names nothing the engine can find.
  const JSONValue* resolve(const std::string& uri) const {
    if (uri == "#") return &root_;
    if (uri.size() < 2 || uri[0] != '#' || uri[1] != '/') return nullptr;
    // Parts are looked up as written, and empty ones are skipped: "#/$defs//a" reaches what
    // "#/$defs/a" does.
    const JSONValue* current = &root_;
    std::stringstream parts(uri.substr(2));
    for (std::string part; std::getline(parts, part, '/');) {
      if (part.empty()) continue;
      current = current->find(part);
      if (current == nullptr) return nullptr;
    }
    return current;
  }

  // Reads one position and only registers the schemas below it; check() takes them from its queue
  // later, so deep nesting does not deepen the call stack.
  template <typename IdOf>
  Node describe(const JSONValue& schema, IdOf& idOf) const {
    Node node;
    if (schema.isBool()) {
      if (!schema.asBool()) node.needs = Node::Needs::impossible;
      return node;
    }
    if (!schema.isObject()) return node;  // the engine has its own words for these
    const JSONObject& o = schema.asObject();
    if (const JSONValue* ref = o.find("$ref")) {
      if (!ref->isString()) return node;
      node.ref = &ref->asString();
      // An unresolved reference stays at nothing, which counts as finite, and so is left to the
      // engine.
      if (const JSONValue* target = resolve(ref->asString())) {
        node.needs = Node::Needs::everyChild;
        node.children.push_back(idOf(target));
      }
      return node;
    }
    if (o.contains("const")) return node;
    if (const JSONValue* values = o.find("enum")) {
      if (values->isArray() && values->size() == 0) node.needs = Node::Needs::impossible;
      return node;
    }
    const JSONValue* choices = o.find("anyOf");
    if (choices == nullptr) choices = o.find("oneOf");
    if (choices != nullptr) {
      if (!choices->isArray() || choices->size() == 0) return node;
      node.needs = Node::Needs::oneChild;
      for (const JSONValue& choice : choices->asArray()) node.children.push_back(idOf(&choice));
      return node;
    }
    if (const JSONValue* all = o.find("allOf")) {
      if (!all->isArray() || all->size() == 0) return node;
      // Thrown during the walk, so an "allOf" below an optional member is refused as well.
      if (all->size() > 1)
        refuse("The schema combines " + std::to_string(all->size()) +
               " schemas with \"allOf\"; only an \"allOf\" of one schema is supported");
      node.needs = Node::Needs::everyChild;
      node.children.push_back(idOf(&(*all)[size_t(0)]));
      return node;
    }
    // With no children this is finite, so {"type": "string"} passes. Schemas registered below stay
    // in the graph even when a list of types clears the children, and their own references are
    // still checked.
    node.needs = Node::Needs::everyChild;
    describeObject(o, node, idOf);
    describeArray(o, node, idOf);
    // A list of types is any one of them: an object or an array that cannot end is not required.
    if (const JSONValue* type = o.find("type"); type && type->isArray()) node.children.clear();
    return node;
  }

  template <typename IdOf>
  static void describeObject(const JSONObject& o, Node& node, IdOf& idOf) {
    const JSONValue* properties = o.find("properties");
    if (properties && properties->isObject()) {
      std::vector<std::string> required;
      if (const JSONValue* names = o.find("required"); names && names->isArray())
        for (const JSONValue& name : names->asArray())
          if (name.isString()) required.push_back(name.asString());
      // A required name that "properties" does not list adds no child.
      for (const auto& [name, member] : properties->asObject()) {
        bool needed = std::find(required.begin(), required.end(), name) != required.end();
        (needed ? node.children : node.nested).push_back(idOf(&member));
      }
    }
    for (const char* key : {"additionalProperties", "unevaluatedProperties", "propertyNames"})
      if (const JSONValue* member = o.find(key); member && member->isObject())
        node.nested.push_back(idOf(member));
    if (const JSONValue* patterns = o.find("patternProperties"); patterns && patterns->isObject())
      for (const auto& [_, member] : patterns->asObject()) node.nested.push_back(idOf(&member));
  }

  template <typename IdOf>
  static void describeArray(const JSONObject& o, Node& node, IdOf& idOf) {
    size_t prefixLength = 0;
    if (const JSONValue* prefix = o.find("prefixItems"); prefix && prefix->isArray()) {
      prefixLength = prefix->size();
      for (const JSONValue& item : prefix->asArray()) node.children.push_back(idOf(&item));
    }
    int64_t minItems = 0;
    // A minimum that is absent, fractional or negative counts as 0. The cap comes before the cast
    // because converting a double beyond the int64_t range is undefined.
    if (const JSONValue* min = o.find("minItems");
        min && min->isWholeNumber() && min->asDouble() > 0)
      minItems = min->asDouble() > 9e18 ? INT64_MAX : static_cast<int64_t>(min->asDouble());
    for (const char* key : {"items", "unevaluatedItems"}) {
      const JSONValue* member = o.find(key);
      if (member == nullptr || !member->isObject()) continue;
      // After two "prefixItems", "minItems" 3 forces a value from "items", so it must be finite;
      // with "minItems" 2 the array can end without one.
      bool needed =
          std::string_view(key) == "items" && minItems > static_cast<int64_t>(prefixLength);
      (needed ? node.children : node.nested).push_back(idOf(member));
    }
  }

  const JSONValue& root_;
  std::vector<Node> nodes_;
  // Keyed by address, not content: two references to one place share a node, while equal schemas
  // in different places do not.
  std::unordered_map<const JSONValue*, int> ids_;
};

// None stands for a parse failure, which both callers take as nothing to check.
std::optional<JSONValue> parsed(const std::string& text) {
  try {
    JSONReadOptions options;
    options.allowFragments = true;
    return parseJSON(text, options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void checkSchemaIsSupported(const std::string& jsonSchema) {
  if (auto schema = parsed(jsonSchema)) SchemaGraph(*schema).check();
}

void checkStructuralTagSchemasAreSupported(const std::string& structuralTag) {
  auto tag = parsed(structuralTag);
  if (!tag) return;
  std::vector<const JSONValue*> pending{&*tag};
  while (!pending.empty()) {
    const JSONValue* value = pending.back();
    pending.pop_back();
    if (value->isArray()) {
      for (const JSONValue& item : value->asArray()) pending.push_back(&item);
    } else if (value->isObject()) {
      const JSONValue* type = value->find("type");
      const JSONValue* schema = value->find("json_schema");
      // The embedded schema becomes the root that its "$ref" values resolve against. The walk does
      // not go into it, so a property inside that happens to look like a tag is not checked as a
      // second schema.
      if (type && type->isString() && type->asString() == "json_schema" && schema) {
        SchemaGraph(*schema).check();
        continue;
      }
      for (const auto& [_, member] : value->asObject()) pending.push_back(&member);
    }
  }
}

}  // namespace corlith
