/*
 * Copies an alias's value onto the main key in a new object, so the caller's JSON is never
 * modified; when nothing applies, the input comes back unchanged.
 */
#include "models/moe/common/key_aliases.h"

namespace corlith::keyaliases {

JSONValue read(const JSONValue& json, std::string_view key, std::string_view alias,
               bool aliasWins) {
  if (!json.isObject()) return json;
  const JSONValue* source = json.asObject().find(alias);
  if (!source || source->isNull()) return json;
  const JSONValue* target = json.asObject().find(key);
  if (target && !target->isNull() && !aliasWins) return json;
  JSONObject object = json.asObject();
  object.set(std::string(key), *source);
  return JSONValue(std::move(object));
}

}  // namespace corlith::keyaliases
