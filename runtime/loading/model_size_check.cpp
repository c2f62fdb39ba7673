/*
 * Estimates from a configuration's numbers how many bytes of weights it must at least have, and
 * throws when the declared weights fall far short. The folder form parses the text and sums the
 * safetensors headers; both forms then build a Check, which walks the root object and its nested
 * config objects. For each object, sizeAt picks a value per kind of size, products of these values
 * give element counts, and the bits per element turn them into bytes. Every factor carries its
 * dotted key, so a refusal can name the setting behind it.
 */
#include "runtime/loading/model_size_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/json/json.h"
#include "runtime/loading/record_decoding.h"
#include "runtime/loading/safetensors_header.h"

namespace corlith {

namespace fs = std::filesystem;

namespace {

// The spellings families use for the shared sizes.
const std::initializer_list<const char*> kLayerKeys = {"num_hidden_layers", "n_layer", "n_layers",
                                                       "num_layers"};
// Lists with one entry per layer: hybrids build their layers from these, whatever the layer
// count says.
const std::initializer_list<const char*> kLayerListKeys = {"layer_types", "layers_block_type",
                                                           "hybrid_layer_pattern", "block_types",
                                                           "hybrid_override_pattern"};
const std::initializer_list<const char*> kHiddenKeys = {"hidden_size", "d_model", "n_embd",
                                                        "model_dim"};
const std::initializer_list<const char*> kVocabularyKeys = {"vocab_size", "n_vocab",
                                                            "padded_vocab_size"};
const std::initializer_list<const char*> kIntermediateKeys = {"intermediate_size", "ffn_dim",
                                                              "ffn_hidden_size", "n_inner"};
const std::initializer_list<const char*> kExpertWidthKeys = {
    "moe_intermediate_size", "expert_intermediate_size", "moe_ffn_hidden_size"};
const std::initializer_list<const char*> kHeadKeys = {"num_attention_heads", "n_head", "n_heads",
                                                      "num_heads"};
const std::initializer_list<const char*> kKVHeadKeys = {"num_key_value_heads", "n_kv_heads",
                                                        "num_kv_heads", "multi_query_group_num"};
const std::initializer_list<const char*> kHeadWidthKeys = {"head_dim", "kv_channels", "head_size"};
const std::initializer_list<const char*> kExpertKeys = {"num_experts", "num_local_experts",
                                                        "n_routed_experts", "moe_num_experts"};

// A size as written: one positive number, or the smallest and largest of a per-layer list.
struct Size {
  std::string key;  // dotted from the root
  double smallest = 0;
  double largest = 0;
};

// Strings, zero, negative and non-finite numbers count as absent, so such a value adds nothing to
// the estimate.
std::optional<double> positiveNumber(const JSONValue& v) {
  if (!v.isNumber()) return std::nullopt;
  double d = v.asDouble();
  if (!std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

// The list [512, 1024] gives smallest 512 and largest 1024. An empty list, or one entry that is
// not a positive number, makes the whole value absent.
std::optional<Size> sizeOf(const JSONValue& v, std::string key) {
  if (auto d = positiveNumber(v)) return Size{std::move(key), *d, *d};
  if (!v.isArray() || v.size() == 0) return std::nullopt;
  Size s{std::move(key), INFINITY, 0};
  for (const auto& item : v.asArray()) {
    auto d = positiveNumber(item);
    if (!d) return std::nullopt;
    s.smallest = std::min(s.smallest, *d);
    s.largest = std::max(s.largest, *d);
  }
  return s;
}

// Of the spellings present, the largest: which one the family reads is not known here.
std::optional<Size> sizeAt(const JSONObject& object, const std::string& prefix,
                           std::initializer_list<const char*> keys) {
  // The comparison is strict, so of two spellings with equal values the first in the key list is
  // named.
  std::optional<Size> found;
  for (const char* key : keys)
    if (const JSONValue* v = object.find(key))
      if (auto s = sizeOf(*v, prefix + key); s && (!found || s->largest > found->largest))
        found = std::move(s);
  return found;
}

// One factor of a product: the key it came from and the value used.
struct Factor {
  std::string key;
  double value;
};

// Doubles keep huge settings from overflowing an integer; at worst the product becomes infinite
// and still exceeds the allowance. An empty list gives 1, which is why requireSum tests for empty
// lists first.
double product(const std::vector<Factor>& factors) {
  double p = 1;
  for (const auto& f : factors) p *= f.value;
  return p;
}

// The factor to name: the one furthest above what a sane configuration holds is, in practice,
// the largest one.
const Factor& blamed(const std::vector<Factor>& factors) {
  // Needs at least one factor, since the result of max_element is dereferenced.
  return *std::max_element(factors.begin(), factors.end(),
                           [](const Factor& a, const Factor& b) { return a.value < b.value; });
}

// Whole numbers below 1e15 print in full, as 4096 does; others get six significant digits, so 1e18
// reads "1e+18".
std::string formatNumber(double v) {
  char buf[64];
  if (v < 1e15 && v == std::floor(v))
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The fewest bits a stored element takes: the smallest "bits" of the quantization settings
// (1 when a quantization names none), else 8 (float8 is the narrowest unquantized type).
double bitsPerElement(const JSONObject& root) {
  std::optional<double> bits;
  bool quantized = false;
  // The lambda receives itself as `self` because it can't call itself by name. Settings count down
  // to two objects below the quantization object: {"bits": 4, "layer": {"bits": 2}} gives 2.
  // Taking the smallest keeps the estimate a lower bound when layers are packed differently.
  auto scan = [&](auto&& self, const JSONValue& v, int depth) -> void {
    if (!v.isObject() || depth > 2) return;
    for (const auto& [key, value] : v.asObject()) {
      if (key == "bits" || key == "w_bit") {
        if (auto d = positiveNumber(value)) bits = std::min(bits.value_or(*d), *d);
      } else {
        self(self, value, depth + 1);
      }
    }
  };
  for (const char* key : {"quantization", "quantization_config"})
    if (const JSONValue* q = root.find(key); q && q->isObject()) {
      // Set for an object alone; a null or scalar entry leaves the unquantized 8 bits in force.
      quantized = true;
      scan(scan, *q, 0);
    }
  if (!quantized) return 8;
  return std::max(1.0, bits.value_or(1.0));
}

struct Check {
  const DeclaredWeights& declared;
  double bits;

  // With 1 GiB declared this allows 2 GiB + 16 MiB; with nothing declared, 16 MiB.
  double allowedBytes() const {
    return static_cast<double>(declared.bytes) * kModelSizeTolerance +
           static_cast<double>(kModelSizeSlackBytes);
  }

  [[noreturn]] void refuse(const Factor& key, double elements) const {
    throw DecodingError::dataCorrupted(
        key.key, key.key + " = " + formatNumber(key.value) + " implies at least " +
                     formatBytes(elements * bits / 8) +
                     " of weights, but the weight files declare " +
                     formatBytes(static_cast<double>(declared.bytes)));
  }

  void require(const std::vector<Factor>& term) const {
    double elements = product(term);
    if (elements * bits / 8 > allowedBytes()) refuse(blamed(term), elements);
  }

  // Embedding and layers together; the larger part names the key.
  void requireSum(const std::vector<Factor>& a, const std::vector<Factor>& b) const {
    // An absent part counts as 0. The allowance is above zero, so a refused sum has a positive
    // larger part and blamed() gets a list with factors in it.
    double pa = a.empty() ? 0 : product(a), pb = b.empty() ? 0 : product(b);
    if ((pa + pb) * bits / 8 > allowedBytes()) refuse(blamed(pa >= pb ? a : b), pa + pb);
  }

  // Checks one object by itself: sizes are not inherited from the enclosing object. The layer
  // count comes first because it needs no hidden size; all later products do.
  void checkObject(const JSONObject& o, const std::string& prefix) const {
    auto hidden = sizeAt(o, prefix, kHiddenKeys);
    auto layers = sizeAt(o, prefix, kLayerKeys);
    for (const char* key : kLayerListKeys)
      if (const JSONValue* v = o.find(key)) {
        // A string counts one layer per character, so "MMA" stands for 3 layers; an array counts
        // its entries.
        double count = v->isArray()    ? static_cast<double>(v->size())
                       : v->isString() ? static_cast<double>(v->asString().size())
                                       : 0;
        // A list replaces the layer count only when it is longer, and its key is then the one
        // reported: a count of 2 beside a list of 500 entries is checked as 500.
        if (count > 0 && (!layers || count > layers->largest))
          layers = Size{prefix + key, count, count};
      }
    // With 10 declared tensors, 74 layers pass and 75 are refused.
    if (layers && layers->largest > static_cast<double>(declared.tensors + kModelSizeSlackLayers))
      throw DecodingError::dataCorrupted(
          layers->key,
          layers->key + " = " + formatNumber(layers->largest) +
              " needs at least one stored tensor per layer, but the weight files declare " +
              std::to_string(declared.tensors) + " tensors");
    if (!hidden) return;
    const Factor h{hidden->key, hidden->largest};
    auto vocabulary = sizeAt(o, prefix, kVocabularyKeys);
    auto intermediate = sizeAt(o, prefix, kIntermediateKeys);
    auto expertWidth = sizeAt(o, prefix, kExpertWidthKeys);
    auto heads = sizeAt(o, prefix, kHeadKeys);
    auto kvHeads = sizeAt(o, prefix, kKVHeadKeys);
    auto headWidth = sizeAt(o, prefix, kHeadWidthKeys);
    auto experts = sizeAt(o, prefix, kExpertKeys);

    // Each width alone is at least one matrix against the hidden size.
    if (intermediate) require({h, {intermediate->key, intermediate->largest}});
    // Single matrices use the largest values, since a per-layer list's widest entry must be stored
    // somewhere too.
    if (heads && headWidth)
      require({h, {heads->key, heads->largest}, {headWidth->key, headWidth->largest}});
    if (kvHeads && headWidth)
      require({h, {kvHeads->key, kvHeads->largest}, {headWidth->key, headWidth->largest}});
    if (experts) {
      // Without an expert width the intermediate size stands in; without either, the term is the
      // hidden size times the expert count.
      auto width = expertWidth ? expertWidth : intermediate;
      std::vector<Factor> layer{h, {experts->key, experts->largest}};
      if (width) layer.push_back({width->key, width->largest});
      require(layer);
    }

    // Every layer holds at least one matrix of the hidden size by its narrowest named width.
    std::vector<Factor> embedding;
    if (vocabulary) embedding = {{vocabulary->key, vocabulary->largest}, h};
    std::vector<Factor> stack;
    if (layers) {
      // The stack is multiplied by the layer count, so it uses the smallest values: a per-layer
      // list's largest entry may apply to just one layer. Starting from the hidden size gives a
      // square matrix when no narrower width is named.
      Factor narrowest{hidden->key, hidden->smallest};
      auto narrower = [&](const std::string& key, double width) {
        if (width < narrowest.value) narrowest = {key, width};
      };
      // With hidden size 4096, 32 heads of width 64 and 32 layers, 32 * 64 = 2048 becomes the
      // narrowest width. The stack is then 32 * 4096 * 2048 = 268435456 elements, or 128 MiB at 4
      // bits.
      if (heads && headWidth) narrower(headWidth->key, heads->smallest * headWidth->smallest);
      if (intermediate) narrower(intermediate->key, intermediate->smallest);
      if (expertWidth) narrower(expertWidth->key, expertWidth->smallest);
      stack = {{layers->key, layers->largest}, {hidden->key, hidden->smallest}, narrowest};
    }
    requireSum(embedding, stack);
  }

  // Visits the root and up to three levels below it, extending the prefix to "text_config." and so
  // on for the reported keys. Quantization settings are skipped here; bitsPerElement has read them
  // from the root, and its result applies to nested objects too.
  void walk(const JSONObject& o, const std::string& prefix, int depth) const {
    checkObject(o, prefix);
    if (depth >= 3) return;
    for (const auto& [key, value] : o) {
      if (!value.isObject() || key == "quantization_config" || !key.ends_with("config")) continue;
      walk(value.asObject(), prefix + key + ".", depth + 1);
    }
  }
};

}  // namespace

// Divides by 1024 until the value drops below it or PiB is reached: 1536 gives "1.5 KiB".
std::string formatBytes(double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  char buf[64];
  if (unit == 0)
    std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[unit]);
  else
    std::snprintf(buf, sizeof buf, "%.4g %s", bytes, units[unit]);
  return buf;
}

DeclaredWeights declaredWeights(const std::vector<fs::path>& files) {
  DeclaredWeights out;
  for (const auto& file : files) {
    auto spans = safetensorSpansInFileOrder(file);
    if (!spans) {
      validateSafetensorsFile(file);  // throws what loading would
      continue;
    }
    out.tensors += static_cast<int64_t>(spans->size());
    // Negative counts become 0 before the cast, because -1 as an unsigned number would add almost
    // 2^64 bytes.
    for (const auto& s : *spans)
      out.bytes += static_cast<uint64_t>(std::max<int64_t>(s.byteCount, 0));
  }
  return out;
}

void checkModelSize(const JSONValue& configuration, const DeclaredWeights& declared) {
  if (!configuration.isObject()) return;
  const auto& root = configuration.asObject();
  Check{declared, bitsPerElement(root)}.walk(root, "", 0);
}

void checkModelSize(const std::string& configuration, const fs::path& modelDirectory,
                    WeightFileSelection selection) {
  // The try block covers parsing alone, so errors from reading the headers and from the check
  // itself reach the caller.
  JSONValue parsed;
  try {
    parsed = parseJSON(configuration, json5());
  } catch (const std::exception&) {
    return;  // the family's decoding reports text that is not JSON
  }
  checkModelSize(parsed, declaredWeights(safetensorWeightURLs(modelDirectory, selection)));
}

}  // namespace corlith
