/*
 * Exercises record decoding, where a struct lists its JSON keys beside its member pointers and
 * generic code reads and writes it from that list. Two sample structs, one nested in the other,
 * cover required keys, defaults, optionals, lists and a number-or-list field. Failures are
 * compared by case, dotted path and full message, and the last test writes a record out and reads
 * it back.
 */
#include <gtest/gtest.h>

#include "runtime/loading/string_or_number.h"

namespace corlith::record_decoding_test {

namespace {
// The member initializers are the defaults: a key that is absent leaves its member at the value
// given here.
struct Rope {
  std::string type = "default";
  float factor = 1.0f;
  static auto codingFields() {
    return std::make_tuple(field("type", &Rope::type), field("factor", &Rope::factor));
  }
  bool operator==(const Rope&) const = default;
};

struct Family {
  std::string modelType;
  int hiddenSize = 0;
  int numKeyValueHeads = 8;  // default when absent
  bool tieWordEmbeddings = true;
  std::optional<Rope> ropeScaling;
  std::optional<std::vector<int>> layerTypes;
  IntOrIntArray slidingWindow = IntOrIntArray(4096);
  // The order of this list is also the order in which the keys are written, so moving an entry
  // changes the output text.
  static auto codingFields() {
    return std::make_tuple(requiredField("model_type", &Family::modelType),
                           requiredField("hidden_size", &Family::hiddenSize),
                           field("num_key_value_heads", &Family::numKeyValueHeads),
                           field("tie_word_embeddings", &Family::tieWordEmbeddings),
                           field("rope_scaling", &Family::ropeScaling),
                           field("layer_types", &Family::layerTypes),
                           field("sliding_window", &Family::slidingWindow));
  }
  bool operator==(const Family&) const = default;
};

// Hands back the error for inspection. ADD_FAILURE is used because FAIL returns without a value
// and cannot compile in a function that returns one; hence the placeholder result after it.
DecodingError failure(const char* text) {
  try {
    decodeRecord<Family>(parseJSON(text, json5()));
  } catch (const DecodingError& e) {
    return e;
  }
  ADD_FAILURE() << "decoded: " << text;
  return DecodingError::dataCorrupted("", "");
}
}  // namespace

TEST(RecordDecoding, DefaultsAbsentAndNull) {
  // 64.0 is accepted as an integer because it is whole. Null keeps the default of 8 for a plain
  // member and leaves an optional empty, and the unknown key HiddenSize is ignored.
  Family f = decodeRecord<Family>(parseJSON(R"({"model_type": "m", "hidden_size": 64.0,
      "num_key_value_heads": null, "rope_scaling": null, "HiddenSize": 3})"));
  EXPECT_EQ(f.hiddenSize, 64);
  EXPECT_EQ(f.numKeyValueHeads, 8);
  EXPECT_TRUE(f.tieWordEmbeddings);
  EXPECT_FALSE(f.ropeScaling);
  EXPECT_EQ(f.slidingWindow.values(), std::vector<int64_t>{4096});
  // A nested record fills its own gaps: with just a factor given, type stays "default", and the
  // integer 4 reads as a float.
  Family g = decodeRecord<Family>(parseJSON(R"({"model_type": "m", "hidden_size": 8,
      "rope_scaling": {"factor": 4}, "layer_types": [0, 1], "sliding_window": [1, 2]})"));
  EXPECT_EQ(g.ropeScaling, (Rope{"default", 4.0f}));
  EXPECT_EQ(g.layerTypes, (std::vector<int>{0, 1}));
}

TEST(RecordDecoding, WrongTypesNameTheDottedPath) {
  // List positions are path parts, so the second layer type is layer_types.1. A fraction such as
  // 8.5 is a type mismatch, while 3000000000 is a proper integer above the 32-bit maximum of
  // 2147483647 and counts as corrupted data. A failure at the root has an empty path and its
  // message drops the path suffix.
  struct Case {
    const char* json;
    const char* caseName;
    const char* path;
    const char* message;
  } cases[] = {
      {R"({"hidden_size": 8})", "keyNotFound", "model_type",
       "No value associated with key \"model_type\". (coding path: model_type)"},
      {R"({"model_type": "m", "hidden_size": 8, "rope_scaling": {"factor": "4"}})", "typeMismatch",
       "rope_scaling.factor",
       "Expected to decode Float but found a string instead. (coding path: rope_scaling.factor)"},
      {R"({"model_type": "m", "hidden_size": 8, "layer_types": [0, true]})", "typeMismatch",
       "layer_types.1",
       "Expected to decode Int32 but found a bool instead. (coding path: layer_types.1)"},
      {R"({"model_type": "m", "hidden_size": 8.5})", "typeMismatch", "hidden_size",
       "Expected to decode Int32 but found a number instead. (coding path: hidden_size)"},
      {R"({"model_type": "m", "hidden_size": 3000000000})", "dataCorrupted", "hidden_size",
       "Parsed JSON number <3000000000> does not fit in Int32. (coding path: hidden_size)"},
      {R"({"model_type": "m", "hidden_size": 8, "tie_word_embeddings": 1})", "typeMismatch",
       "tie_word_embeddings",
       "Expected to decode Bool but found a number instead. (coding path: tie_word_embeddings)"},
      {R"([1])", "typeMismatch", "", "Expected to decode Dictionary but found an array instead."},
  };
  for (const auto& c : cases) {
    DecodingError e = failure(c.json);
    EXPECT_EQ(e.caseName(), c.caseName) << c.json;
    EXPECT_EQ(e.codingPath(), c.path) << c.json;
    EXPECT_EQ(e.message(), c.message) << c.json;
  }
}

TEST(RecordDecoding, WritesBackInTheSameKeyLayout) {
  Family f = decodeRecord<Family>(parseJSON(R"({"model_type": "m", "hidden_size": 8,
      "rope_scaling": {"type": "linear", "factor": 2.5}, "sliding_window": 512})"));
  // Defaults are written out even though the input lacked them, while the empty layer_types
  // optional leaves no key. The single sliding window stays a number rather than a list.
  EXPECT_EQ(
      writeJSON(encodeRecord(f)),
      R"({"model_type":"m","hidden_size":8,"num_key_value_heads":8,"tie_word_embeddings":true,)"
      R"("rope_scaling":{"type":"linear","factor":2.5},"sliding_window":512})");
  EXPECT_EQ(decodeRecord<Family>(encodeRecord(f)), f);
}

}  // namespace corlith::record_decoding_test
