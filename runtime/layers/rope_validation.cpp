/*
 * Walks a decoded rope-scaling map in a fixed order and throws on the first entry that fails. The
 * type name is settled first, against either the caller's set or the built-in one, then the
 * factor, then the entries that belong to the resolved type. Only llama3, longrope and mrope have
 * such entries checked; the other types pass once their name and factor are accepted.
 */
#include "runtime/layers/rope_validation.h"

#include "runtime/loading/model_factory_error.h"

namespace corlith {

const std::set<std::string>& yarnTypes() {
  static const std::set<std::string> types = {"yarn", "deepseek_yarn", "telechat3-yarn"};
  return types;
}

const std::set<std::string>& supportedRoPETypes() {
  static const std::set<std::string> types = [] {
    // Built on first use by calling yarnTypes(), so a yarn name added there is accepted here too.
    std::set<std::string> t = {"default", "linear",   "dynamic", "proportional",
                               "llama3",  "longrope", "mrope"};
    t.insert(yarnTypes().begin(), yarnTypes().end());
    return t;
  }();
  return types;
}

namespace {

// A list counts as a scalar when it holds exactly one number, so [8.0] passes while [] and [8.0,
// 1.0] fail. Booleans pass as well.
bool isNumericScalar(const StringOrNumber& v) {
  using C = StringOrNumber::Case;
  switch (v.kind()) {
    case C::int_:
    case C::float_:
    case C::bool_:
      return true;
    case C::ints:
      return v.get<std::vector<int64_t>>()->size() == 1;
    case C::floats:
      return v.get<std::vector<float>>()->size() == 1;
    case C::string:
      return false;
  }
  return false;
}

}  // namespace

void validateRoPEConfiguration(const std::optional<RoPEScalingConfig>& config,
                               const std::string& context,
                               const std::optional<std::set<std::string>>& supportedTypes) {
  if (!config) return;
  auto fail = [&](const std::string& reason) {
    throw ModelFactoryError::invalidConfiguration(context + ": " + reason);
  };
  const auto& c = *config;
  // "type" wins even when its value is not a string: the check then fails without trying
  // "rope_type".
  auto typeIt = c.find("type");
  if (typeIt == c.end()) typeIt = c.find("rope_type");
  std::optional<std::string> type;
  if (typeIt != c.end()) {
    auto s = typeIt->second.get<std::string>();
    if (!s) fail("type must be a string");
    const auto& supported = supportedTypes ? *supportedTypes : supportedRoPETypes();
    if (!supported.count(*s)) fail("unsupported type '" + *s + "'");
    type = *s;
  }
  // Runs before the return for a missing type, so settings without a type still have their factor
  // checked.
  if (auto f = c.find("factor"); f != c.end() && !f->second.asFloat())
    fail("factor must be numeric");
  if (!type) return;

  if (*type == "llama3") {
    for (const char* key :
         {"low_freq_factor", "high_freq_factor", "original_max_position_embeddings"}) {
      auto it = c.find(key);
      // An absent key passes; only a present one of the wrong kind is refused.
      if (it != c.end() && !isNumericScalar(it->second))
        fail(std::string(key) + " must be numeric");
    }
  } else if (*type == "longrope") {
    auto has = [&](const char* key, bool asList) {
      auto it = c.find(key);
      if (it == c.end()) return false;
      return asList ? it->second.asFloats().has_value() : it->second.asInt().has_value();
    };
    if (!has("original_max_position_embeddings", false))
      fail("longrope requires original_max_position_embeddings");
    if (!has("short_factor", true)) fail("longrope requires numeric short_factor");
    if (!has("long_factor", true)) fail("longrope requires numeric long_factor");
  } else if (*type == "mrope") {
    auto it = c.find("mrope_section");
    // A lone integer gets past this test but leaves xs empty, so it is refused below with the
    // three-integers message. [16, 24, 24] passes, [16, 24] and [16, 0, 24] do not.
    if (it == c.end() || !(it->second.get<int64_t>() || it->second.get<std::vector<int64_t>>()))
      fail("mrope_section must be an array of integers");
    auto xs = it->second.get<std::vector<int64_t>>();
    bool ok = xs && xs->size() == 3;
    if (ok)
      for (auto x : *xs) ok = ok && x > 0;
    if (!ok) fail("mrope_section must contain three positive integers");
  }
}

}  // namespace corlith
