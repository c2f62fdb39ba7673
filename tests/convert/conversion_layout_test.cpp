// A folder in the layout transformers 5 writes converts with its layout kept: "rope_parameters"
// stays the rotary settings' only spelling, and each infinity is written back in the encoding
// the folder used ({"__float__": "Infinity"} or the JSON5 literal), so the written configuration
// reads back as the same configuration.
#include <gtest/gtest.h>

#include <cmath>

#include "convert/conversion_fixture.h"
#include "models/llm_model_conversion.h"
#include "models/text_model_loading.h"
#include "platform/json/json.h"
#include "runtime/loading/configuration_layout.h"
#include "runtime/loading/convert/model_conversion.h"
#include "runtime/loading/record_decoding.h"
#include "support/model_folder.h"
#include "support/read_file.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

TEST(ConvertLayout, TransformersLayoutAndInfinitiesAreWrittenBackAsTheFolderHadThem) {
  test_support::ScratchFolder scratch;
  auto source = scratch / "source";
  convert_test::writeSourceFolder("llama_tied", source);
  JSONValue config = readJSON5File(source / "config.json");
  auto& o = config.mutableObject();
  o.erase("rope_theta");
  o.set("rope_parameters", parseJSON(R"({"rope_theta": 20000.0, "rope_type": "linear",
                                         "factor": 2.0})"));
  o.set("time_step_limit", parseJSON(R"([0.0, {"__float__": "Infinity"}])"));
  // A key the family does not read, holding the JSON5 spelling.
  std::string text = writeJSON(config, {.indent = 2});
  text.insert(text.rfind('}'), ",\n  \"clip_limit\": -Infinity\n");
  test_support::writeText(source / "config.json", text);

  convertTextModel(source, std::nullopt, scratch / "out", ModelConversionOptions{});

  const std::string written = test_support::readFile(scratch / "out" / "config.json");
  EXPECT_NE(written.find("\"clip_limit\": -Infinity"), std::string::npos) << written;
  EXPECT_NE(written.find("\"__float__\": \"Infinity\""), std::string::npos) << written;
  JSONValue before = readJSON5File(source / "config.json");
  JSONValue after = readJSON5File(scratch / "out" / "config.json");
  for (const auto& [key, value] : before.asObject()) EXPECT_EQ(after[key], value) << key;
  for (const char* key : {"rope_theta", "rope_scaling", "partial_rotary_factor"})
    EXPECT_FALSE(after.find(key)) << key;
  EXPECT_TRUE(after.find("quantization"));

  // Read back, it is the same configuration, and the converted folder loads.
  JSONValue normalizedBefore = normalizedConfiguration(before);
  JSONValue normalizedAfter = normalizedConfiguration(after);
  EXPECT_EQ(normalizedAfter["rope_scaling"], normalizedBefore["rope_scaling"]);
  EXPECT_EQ(normalizedAfter["rope_theta"], JSONValue(20000.0));
  EXPECT_EQ(normalizedAfter["time_step_limit"][1].asDouble(), INFINITY);
  EXPECT_EQ(normalizedAfter["clip_limit"].asDouble(), -INFINITY);
  auto loaded = loadTextModel(scratch / "out");
  EXPECT_EQ(loaded.baseConfiguration.modelType, "llama");
}

}  // namespace
}  // namespace corlith
