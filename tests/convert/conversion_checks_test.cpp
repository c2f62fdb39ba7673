// The source and target checks: which folders hold convertible weights, quantized headers and
// configurations, outputs that overlap the source, and preparing the output folder.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "runtime/loading/convert/model_conversion_checks.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;

// One plain tensor, with no companion entry that would mark it as quantized.
void writeFloat(const fs::path& file) {
  test_support::writeSafetensors(file, {{"w", mx::zeros({2, 2})}});
}
// The "l.scales" entry beside the weight is what marks the file; the header test below shows that
// a single ".scales" name is enough.
void writeQuantized(const fs::path& file) {
  test_support::writeSafetensors(
      file, {{"l.weight", mx::zeros({2, 2}, mx::uint32)}, {"l.scales", mx::zeros({2, 1})}});
}

struct SourceCase {
  std::string label;
  // Fills an empty scratch folder before the check runs, so a case describes the whole content of
  // its folder.
  std::function<void(const fs::path&)> fill;
  std::string caseName;  // empty: accepted
};

class ConvertibleWeights : public ::testing::TestWithParam<SourceCase> {};

// An accepted case ends after the no-throw check. A refused one must report both the expected case
// and the folder it was given, and FAIL catches a call that returns normally.
TEST_P(ConvertibleWeights, Folder) {
  const auto& c = GetParam();
  test_support::ScratchFolder scratch;
  c.fill(scratch.path());
  if (c.caseName.empty()) {
    EXPECT_NO_THROW(validateConvertibleWeights(scratch.path()));
    return;
  }
  try {
    validateConvertibleWeights(scratch.path());
    FAIL() << "accepted";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e.caseName(), c.caseName);
    EXPECT_EQ(e.directory(), scratch.path());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ConvertibleWeights,
    ::testing::Values(
        SourceCase{"empty", [](const fs::path&) {}, "noSafetensorsFiles"},
        SourceCase{"binOnly",
                   [](const fs::path& d) { test_support::writeText(d / "pytorch_model.bin", "x"); },
                   "unsupportedPyTorchWeights"},
        SourceCase{"binAndSafetensors",
                   [](const fs::path& d) {
                     // A .bin file is an error just when no safetensors file is there to convert;
                     // beside one it is ignored.
                     test_support::writeText(d / "pytorch_model.bin", "x");
                     writeFloat(d / "model.safetensors");
                   },
                   ""},
        SourceCase{"configOnly",
                   [](const fs::path& d) { test_support::writeText(d / "config.json", "{}"); },
                   "noSafetensorsFiles"},
        SourceCase{"hiddenWeightsOnly",
                   [](const fs::path& d) { writeFloat(d / ".model.safetensors"); },
                   "noSafetensorsFiles"},
        SourceCase{"upperCaseExtension",
                   [](const fs::path& d) {
                     // The file is written under its normal name and then renamed, so its content
                     // is valid and the letter case of the extension is what makes the check pass
                     // over it.
                     writeFloat(d / "model.safetensors");
                     fs::rename(d / "model.safetensors", d / "model.SAFETENSORS");
                   },
                   "noSafetensorsFiles"},
        SourceCase{"floatShards",
                   [](const fs::path& d) {
                     writeFloat(d / "model-00001-of-00002.safetensors");
                     writeFloat(d / "model-00002-of-00002.safetensors");
                   },
                   ""},
        SourceCase{"oneQuantizedShard",
                   [](const fs::path& d) {
                     // The first shard is float, so looking at a single file would not be enough:
                     // one quantized shard refuses the whole folder.
                     writeFloat(d / "model-00001-of-00002.safetensors");
                     writeQuantized(d / "model-00002-of-00002.safetensors");
                   },
                   "sourceAlreadyQuantized"}),
    [](const auto& info) { return info.param.label; });

// A folder that cannot be listed surfaces as the standard library's error and not as a
// ModelConversionError, so callers have to expect both types.
TEST(ConvertibleWeights, MissingFolderIsAFileSystemError) {
  EXPECT_THROW(validateConvertibleWeights("/nonexistent/folder"), fs::filesystem_error);
}

TEST(SafetensorsFileContainsQuantizedWeights, Headers) {
  test_support::ScratchFolder scratch;
  writeQuantized(scratch / "q.safetensors");
  EXPECT_TRUE(safetensorsFileContainsQuantizedWeights(scratch / "q.safetensors"));
  writeFloat(scratch / "f.safetensors");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(scratch / "f.safetensors"));

  // Seven bytes cannot hold the 8-byte header length that opens a safetensors file.
  test_support::writeText(scratch / "short.safetensors", "1234567");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(scratch / "short.safetensors"));
  const std::string header = R"({"a.scales": {}})";
  // The second argument is the length the file declares, here one byte more than 100 MiB, while
  // the bytes that follow are just the short header. That header does name a ".scales" tensor, so
  // the false answer comes from the length.
  test_support::writeRawFile(scratch / "huge.safetensors", 104857601, header, "");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(scratch / "huge.safetensors"));
  // The declared length runs ten bytes past the end of the file. The answer is false although the
  // bytes present would name a quantized tensor.
  test_support::writeRawFile(scratch / "truncated.safetensors", header.size() + 10, header, "");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(scratch / "truncated.safetensors"));
  // The same header with its true length is recognized, which shows that the two refusals above
  // are due to the length alone.
  test_support::writeRawFile(scratch / "exact.safetensors", header.size(), header, "");
  EXPECT_TRUE(safetensorsFileContainsQuantizedWeights(scratch / "exact.safetensors"));
  // The length is right but the content is not JSON, which counts as "not quantized" and does not
  // throw.
  test_support::writeRawFile(scratch / "text.safetensors", 5, "hello", "");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(scratch / "text.safetensors"));
  test_support::writeRawFile(scratch / "array.safetensors", 14, R"(["a.scales"] )", "");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(scratch / "array.safetensors"));
  test_support::writeRawFile(scratch / "prefix.safetensors", 18, R"({"scales.a": {}} )", "");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(scratch / "prefix.safetensors"));
  // Unreadable content gives false, but a file that does not exist throws.
  EXPECT_ANY_THROW(safetensorsFileContainsQuantizedWeights(scratch / "missing.safetensors"));
}

TEST(SourceConfigurationIsQuantized, Texts) {
  // The presence of a top-level key decides, whatever its value: null counts, while the same key
  // inside text_config does not. The text is read as JSON5, so unquoted keys and comments are
  // accepted. Text that does not parse, or whose top level is not an object, gives false.
  const std::pair<const char*, bool> cases[] = {
      {R"({"model_type": "llama"})", false},
      {R"({"quantization": {"bits": 4, "group_size": 64}})", true},
      {R"({"quantization_config": {"quant_method": "gptq"}})", true},
      {"{quantization: null, // JSON5\n}", true},
      {R"({"text_config": {"quantization": {}}})", false},
      {"not json", false},
      {R"(["quantization"])", false},
      {"", false},
  };
  for (const auto& [text, quantized] : cases)
    EXPECT_EQ(sourceConfigurationIsQuantized(text), quantized) << text;
}

TEST(ValidateSourceConfiguration, QuantizedOrUnreadable) {
  test_support::ScratchFolder scratch;
  // A folder without a configuration passes, so this check does not report the missing file.
  EXPECT_NO_THROW(validateSourceConfigurationForModelConversion(scratch.path()));  // no config.json
  test_support::writeText(scratch / "config.json",
                          R"({"quantization": {"bits": 4, "group_size": 64}})");
  try {
    validateSourceConfigurationForModelConversion(scratch.path());
    FAIL() << "accepted";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e, ModelConversionError::sourceAlreadyQuantized(scratch.path()));
  }
}

TEST(ValidateModelConversionOutputDirectory, OverlapsAreRefused) {
  test_support::ScratchFolder scratch;
  auto model = scratch / "models" / "source";
  auto tokenizer = scratch / "tok";
  fs::create_directories(model);
  fs::create_directories(tokenizer);
  // The link gives the source a second name, so comparing the paths as text would miss the
  // overlap.
  fs::create_directory_symlink(model, scratch / "link");
  // The second member tells whether the output is accepted. A parent of the source is refused as
  // well as its children, because replacing an output folder removes what is in it. Several paths
  // do not exist yet, and the check has to resolve them all the same.
  const std::pair<fs::path, bool> cases[] = {
      {model, false},
      {model / "out", false},
      {model / "", false},
      {scratch / "models", false},
      {scratch / "link", false},  // the source through a symbolic link
      {scratch / "link" / "deeper", false},
      {tokenizer / "out", false},
      {scratch / "models" / "source2", true},  // shares a prefix of characters, not of components
      {scratch / "models" / "out", true},
      {scratch / "elsewhere" / "new", true},
  };
  for (const auto& [out, accepted] : cases) {
    if (accepted) {
      EXPECT_NO_THROW(validateModelConversionOutputDirectory(out, model, tokenizer)) << out;
      continue;
    }
    try {
      validateModelConversionOutputDirectory(out, model, tokenizer);
      ADD_FAILURE() << "accepted " << out;
    } catch (const ModelConversionError& e) {
      // The error carries the output path as the caller wrote it, not its resolved form.
      EXPECT_EQ(e, ModelConversionError::outputDirectoryMatchesSource(out)) << out;
    }
  }
  // Without a tokenizer folder there is nothing to overlap, so the path refused above is now
  // accepted.
  EXPECT_NO_THROW(validateModelConversionOutputDirectory(tokenizer / "out", model, std::nullopt));
}

TEST(PrepareOutputDirectory, ExistingItems) {
  test_support::ScratchFolder scratch;
  // Neither "a" nor "b" exists, so the missing parents have to be created too.
  auto out = scratch / "a" / "b" / "out";
  prepareOutputDirectoryForModelConversion(out, false);
  EXPECT_TRUE(fs::is_directory(out));
  // The first call left an empty folder, and even that is refused when overwriting is off.
  try {
    prepareOutputDirectoryForModelConversion(out, false);
    FAIL() << "accepted";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e, ModelConversionError::outputDirectoryExists(out));
  }
  // With overwriting on, the folder is kept or made anew but must end up empty, so no old file
  // mixes with the new output.
  test_support::writeText(out / "old.txt", "x");
  prepareOutputDirectoryForModelConversion(out, true);
  EXPECT_TRUE(fs::is_empty(out));
  test_support::writeText(scratch / "file", "x");  // a file where the folder should be
  prepareOutputDirectoryForModelConversion(scratch / "file", true);
  EXPECT_TRUE(fs::is_directory(scratch / "file"));
}

}  // namespace
}  // namespace corlith
