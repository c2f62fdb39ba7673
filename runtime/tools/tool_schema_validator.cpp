#include "runtime/tools/tool_schema_validator.h"

#include "platform/unicode/unicode.h"

namespace corlith {

std::optional<JSONValue> ToolSchemaValidator::rawParametersSchema(const std::string& toolName,
                                                                 const ToolSpecList& tools) {
  for (const auto& spec : tools) {
    const JSONValue* f = spec.find("function");
    const JSONObject& function = f && f->isObject() ? f->asObject() : spec;
    const JSONValue* name = function.find("name");
    if (!name || !name->isString() || *name != JSONValue(toolName)) continue;
    const JSONValue* parameters = function.find("parameters");
    if (!parameters) return std::nullopt;
    return *parameters;
  }
  return std::nullopt;
}

// Schema checks are not in place yet: no schema is known, which callers treat as valid.
ToolSchemaValidator::Result ToolSchemaValidator::validate(const JSONObject&, const std::string&,
                                                          const std::optional<ToolSpecList>&) {
  return Result{Result::Kind::unknown, {}};
}

std::string ToolSchemaValidator::describe(const std::vector<Violation>& violations, int limit) {
  if (violations.empty()) return "";
  if (limit < 1) return std::to_string(violations.size()) + " schema violations";
  std::string out;
  size_t shown = std::min(violations.size(), static_cast<size_t>(limit));
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += "; ";
    out += violations[i].description();
  }
  if (violations.size() > shown) out += "; and " + std::to_string(violations.size() - shown) + " more";
  if (unicode::graphemeCount(out) > 512) out = unicode::graphemePrefix(out, 511) + "\xE2\x80\xA6";
  return out;
}

}  // namespace corlith
