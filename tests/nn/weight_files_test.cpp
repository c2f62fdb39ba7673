// Weight-file selection, safetensors header planning and checking, load groups.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "runtime/loading/load.h"
#include "runtime/loading/safetensors_header.h"
#include "runtime/loading/weight_file_selection.h"
#include "runtime/loading/weight_loading_error.h"
#include "tests/support/model_folder.h"

namespace corlith::weight_files_test {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace corlith;
namespace support = corlith::test_support;
using support::ScratchFolder;

namespace {

// Writes a real one-tensor file rather than an empty one, so the folder looks like a model folder;
// the selection tests then compare file names only.
void touch(const fs::path& p) { support::writeSafetensors(p, {{"x", mx::zeros({1})}}); }

// Drops the folder but keeps the order of the list, so every comparison built on it checks the
// sort order and the absence of duplicates too.
std::vector<std::string> fileNames(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// Three tensors over two shards, with the first shard named twice, so a selection that copied the
// map's values without merging them would return three entries.
const char* kIndex =
    R"({"metadata": {"total_size": 8}, "weight_map": {"a": "model-00001-of-00002.safetensors",
        "b": "model-00002-of-00002.safetensors", "c": "model-00001-of-00002.safetensors"}})";

}  // namespace

TEST(WeightFileSelection, IndexWinsWhenComplete) {
  ScratchFolder dir;
  touch(dir / "model-00001-of-00002.safetensors");
  touch(dir / "model-00002-of-00002.safetensors");
  touch(dir / "consolidated.safetensors");
  support::writeText(dir / "model.safetensors.index.json", kIndex);
  // The consolidated file lies in the folder but no index entry names it, so it must stay out;
  // loading it beside the shards could bring in the same weights twice.
  EXPECT_EQ(fileNames(safetensorWeightURLs(dir.path())),
            (std::vector<std::string>{"model-00001-of-00002.safetensors",
                                      "model-00002-of-00002.safetensors"}));
  // With allFilesPresent the folder listing decides, so the consolidated file comes back, and the
  // result is sorted by name.
  EXPECT_EQ(
      fileNames(safetensorWeightURLs(dir.path(), WeightFileSelection::allFilesPresent)),
      (std::vector<std::string>{"consolidated.safetensors", "model-00001-of-00002.safetensors",
                                "model-00002-of-00002.safetensors"}));
  // With one shard gone, the selection returns the indexed file that still exists. It neither
  // throws nor falls back to the consolidated file.
  fs::remove(dir / "model-00002-of-00002.safetensors");  // stale index
  EXPECT_EQ(fileNames(safetensorWeightURLs(dir.path())),
            (std::vector<std::string>{"model-00001-of-00002.safetensors"}));
}

TEST(WeightFileSelection, ConventionalFallbacksAndAdditionalFiles) {
  ScratchFolder dir;
  touch(dir / "weights.safetensors");
  touch(dir / "extra.safetensors");
  // There is no index here, so the conventional name is taken alone and extra.safetensors beside
  // it is ignored.
  EXPECT_EQ(fileNames(safetensorWeightURLs(dir.path())),
            (std::vector<std::string>{"weights.safetensors"}));

  // With neither an index nor a conventional name, every .safetensors file is taken. Writing b
  // before a shows that the order comes from sorting and not from creation, and notes.txt shows
  // that other extensions are skipped.
  ScratchFolder plain;
  touch(plain / "b.safetensors");
  touch(plain / "a.safetensors");
  support::writeText(plain / "notes.txt", "x");
  EXPECT_EQ(fileNames(safetensorWeightURLs(plain.path())),
            (std::vector<std::string>{"a.safetensors", "b.safetensors"}));
  support::writeText(plain / "model.safetensors.index.json",
                     R"({"weight_map": {}})");  // empty: no index
  EXPECT_EQ(safetensorWeightURLs(plain.path()).size(), 2u);

  touch(plain / "projector.safetensors");
  // The fallback already picks all three files in the folder, so the extra names must add nothing:
  // one is missing and is dropped without an error, one spells a.safetensors with a leading "./",
  // and one is given twice. Paths therefore have to be compared by the file they mean, not by
  // their spelling.
  auto withExtra = safetensorWeightURLs(
      plain.path(), WeightFileSelection::automatic,
      {"projector.safetensors", "missing.safetensors", "./a.safetensors", "projector.safetensors"});
  EXPECT_EQ(fileNames(withExtra),
            (std::vector<std::string>{"a.safetensors", "b.safetensors", "projector.safetensors"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(safetensorWeightURLs(plain / "no-such-folder").empty());
}

TEST(WeightFileSelection, BrokenIndexFails) {
  struct Case {
    const char* text;
    const char* reasonPart;
  };
  // The path cases cover an absolute path, a leading "..", and one that hides it: in
  // x/../../model.safetensors the first ".." only cancels x and the second climbs out of the
  // folder, so looking at the first component alone would miss it.
  for (const Case& c :
       {Case{"{not json", ""}, Case{R"({"files": {}})", "weight_map"},
        Case{R"({"weight_map": {"a": 3}})", "not text"},
        Case{R"({"weight_map": {"a": "/etc/hostname"}})", "leaves the model folder"},
        Case{R"({"weight_map": {"a": "../model.safetensors"}})", "leaves the model folder"},
        Case{R"({"weight_map": {"a": "x/../../model.safetensors"}})", "leaves the model folder"},
        Case{R"({"weight_map": {"a": ""}})", "leaves the model folder"}}) {
    ScratchFolder dir;
    // A usable weight file sits beside the broken index, so quietly falling back to it would
    // return normally and reach the ADD_FAILURE below.
    touch(dir / "model.safetensors");
    support::writeText(dir / "model.safetensors.index.json", c.text);
    try {
      safetensorWeightURLs(dir.path());
      ADD_FAILURE() << c.text;
    } catch (const WeightLoadingError& e) {
      EXPECT_EQ(e.caseName(), "invalidIndex") << c.text;
      EXPECT_NE(e.message().find(c.reasonPart), std::string::npos) << e.message();
    }
    // allFilesPresent does not look at the index.
    EXPECT_EQ(safetensorWeightURLs(dir.path(), WeightFileSelection::allFilesPresent).size(), 1u);
  }
}

TEST(SafetensorsHeader, SpansInDataOrder) {
  ScratchFolder dir;
  support::writeRawFile(dir / "a.safetensors", 0, "", "");
  // The header lists b first, but b's bytes are 8 to 16 and a's are 0 to 8, so the spans must come
  // out as a, then b. Each tensor is 2 x 4 = 8 bytes, which together fill the 16 data bytes
  // exactly.
  const std::string header =
      R"({"__metadata__": {"format": "pt"}, "b": {"dtype": "F32", "shape": [2], "data_offsets": [8, 16]},)"
      R"( "a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})";
  support::writeRawFile(dir / "ok.safetensors", header.size(), header, std::string(16, '\0'));
  auto spans = safetensorSpansInFileOrder(dir / "ok.safetensors");
  ASSERT_TRUE(spans);
  // The __metadata__ entry is not a tensor and must not show up as a span; it comes back through
  // the loaded metadata below.
  EXPECT_EQ(*spans, (std::vector<SafetensorSpan>{{"a", 8}, {"b", 8}}));
  validateSafetensorsFile(dir / "ok.safetensors");
  auto loaded = loadWeightArrays({dir / "ok.safetensors"});
  EXPECT_EQ(loaded.weights.size(), 2u);
  EXPECT_EQ(loaded.metadata.at("format"), "pt");
}

TEST(SafetensorsHeader, UnplannableHeadersAreNotSplit) {
  ScratchFolder dir;
  // The begin offset lies after the end offset. An unsigned 5 - 10 would wrap to a huge size, so
  // the order has to be checked before subtracting.
  const std::string reversed = R"({"a": {"dtype": "U8", "shape": [0], "data_offsets": [10, 5]}})";
  // The declared length is kept apart from the header text, so a case can claim a length that its
  // file does not hold.
  struct Case {
    const char* name;
    uint64_t length;
    std::string header, data;
  };
  // "huge" is one over the planning limit and is refused by the limit itself. "past-the-end" is
  // exactly at the limit, so only a comparison with the real file size can catch it, its header
  // being two bytes long.
  std::vector<Case> cases = {
      {"zero", 0, "", "xxxx"},
      {"huge", kMaxPlannedHeaderLength + 1, "{}", ""},
      {"past-the-end", kMaxPlannedHeaderLength, "{}", ""},
      {"eight-bytes", 2, "", ""},
      {"reversed", reversed.size(), reversed, std::string(10, '\0')},
  };
  for (const auto& c : cases) {
    auto file = dir / (std::string(c.name) + ".safetensors");
    support::writeRawFile(file, c.length, c.header, c.data);
    // Planning reports a bad header through an empty result and does not throw; the error comes
    // later, from loading.
    EXPECT_FALSE(safetensorSpansInFileOrder(file)) << c.name;
    // Read as one work item, where the check refuses it with a load error.
    try {
      loadWeightArrays({file});
      ADD_FAILURE() << c.name;
    } catch (const WeightLoadingError& e) {
      EXPECT_EQ(e.caseName(), "malformedSafetensors") << c.name;
    }
  }
  EXPECT_FALSE(safetensorSpansInFileOrder(dir / "missing.safetensors"));
}

TEST(SafetensorsHeader, MalformedFilesFailClearly) {
  ScratchFolder dir;
  // Wraps one tensor description into a whole header under the name t, so each case shows only the
  // part that is wrong.
  auto entry = [](const std::string& body) { return "{\"t\": " + body + "}"; };
  struct Case {
    const char* name;
    std::string header;
    std::string data;
    const char* reason;
  };
  // Each case breaks one rule and keeps the others. In size-mismatch the 12 data bytes are enough
  // for the shape, 3 x 4 = 12, but the offsets cover only 8. In past-end the span has the right 4
  // bytes but starts at 100. In shape-wrapping-to-zero-then-one the product 2^32 x 2^32 wraps to 0
  // and the last factor keeps it 0, so overflow must be checked at every multiplication. In
  // overlap both tensors fit the 6 data bytes, yet share bytes 2 and 3.
  std::vector<Case> cases = {
      {"not-json", "{\"t\": [", "", "header is not JSON"},
      {"not-object", "[1, 2]", "", "header is not a JSON object"},
      {"truncated-data", entry(R"({"dtype": "F32", "shape": [4], "data_offsets": [0, 16]})"),
       std::string(8, '\0'), "ends past the end of the file"},
      {"past-end", entry(R"({"dtype": "U8", "shape": [4], "data_offsets": [100, 104]})"),
       std::string(4, '\0'), "ends past the end of the file"},
      {"size-mismatch", entry(R"({"dtype": "F32", "shape": [3], "data_offsets": [0, 8]})"),
       std::string(12, '\0'), "spans 8 bytes but its dtype and shape need 12"},
      {"unknown-dtype", entry(R"({"dtype": "Q4", "shape": [8], "data_offsets": [0, 8]})"),
       std::string(8, '\0'), "unknown dtype Q4"},
      {"negative-dim", entry(R"({"dtype": "U8", "shape": [-1], "data_offsets": [0, 0]})"), "",
       "invalid shape"},
      {"overflowing-shape",
       entry(
           R"({"dtype": "F32", "shape": [2147483647, 2147483647, 2147483647], "data_offsets": [0, 8]})"),
       std::string(8, '\0'), "larger than the file"},
      // 4 x 2^32 x 2^30 bytes wraps to exactly 0.
      {"shape-wrapping-to-zero",
       entry(R"({"dtype": "F32", "shape": [4294967296, 1073741824], "data_offsets": [0, 0]})"), "",
       "larger than the file"},
      {"shape-wrapping-to-zero-then-one",
       entry(R"({"dtype": "U8", "shape": [4294967296, 4294967296, 1], "data_offsets": [0, 0]})"),
       "", "larger than the file"},
      {"bad-metadata", R"({"__metadata__": {"a": 1}})", "", "__metadata__ value of a is not text"},
      {"overlap",
       R"({"a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]}, "b": {"dtype": "U8", "shape": [4], "data_offsets": [2, 6]}})",
       std::string(6, '\0'), "overlaps"},
  };
  for (const auto& c : cases) {
    auto file = dir / (std::string(c.name) + ".safetensors");
    // The declared length matches the header here, so a refusal comes from the header's content or
    // the data behind it.
    support::writeRawFile(file, c.header.size(), c.header, c.data);
    try {
      loadWeightArrays({file});
      ADD_FAILURE() << c.name;
    } catch (const WeightLoadingError& e) {
      EXPECT_EQ(e.caseName(), "malformedSafetensors") << c.name;
      EXPECT_NE(e.message().find(c.reason), std::string::npos) << c.name << ": " << e.message();
      // The message must also name the file, since a model can be spread over many shards.
      EXPECT_NE(e.message().find(file.string()), std::string::npos) << c.name;
    }
  }
  // A header length beyond the file.
  auto longHeader = dir / "long.safetensors";
  support::writeRawFile(longHeader, 1000, "{}", "");
  EXPECT_THROW(validateSafetensorsFile(longHeader), WeightLoadingError);
}

TEST(LoadGroups, Examples) {
  using G = std::vector<std::pair<size_t, size_t>>;
  // Groups are half-open index ranges into the size list. The first tensor holds 100 of the 103
  // bytes, and each small one still gets a group of its own.
  EXPECT_EQ(contiguousLoadGroups({100, 1, 1, 1}, 4), (G{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
  EXPECT_EQ(contiguousLoadGroups({10, 10, 10, 10}, 2), (G{{0, 2}, {2, 4}}));
  EXPECT_EQ(contiguousLoadGroups({5, 7, 9}, 1), (G{{0, 3}}));
  // Sizes that add up to zero give no share to divide by, so everything lands in one group
  // although three were asked for.
  EXPECT_EQ(contiguousLoadGroups({0, 0}, 3), (G{{0, 2}}));
  EXPECT_EQ(contiguousLoadGroups({}, 3), G{});
  // Even cuts of eight equal sizes would fall at 2.67 and 5.33; the groups end at 2 and 5, the
  // whole tensors before those points.
  EXPECT_EQ(contiguousLoadGroups({1, 1, 1, 1, 1, 1, 1, 1}, 3), (G{{0, 2}, {2, 5}, {5, 8}}));
}

TEST(LoadGroups, Parallelism) {
  // A small count is raised to 4, 8 passes through, and 32 is lowered to 16.
  EXPECT_EQ(loadParallelism(2), 4);
  EXPECT_EQ(loadParallelism(8), 8);
  EXPECT_EQ(loadParallelism(32), 16);
  const int64_t MiB = 1 << 20;
  // The target is the file size divided by the workers, but not below 256 MiB: 2048 / 8 is 256,
  // 100 / 16 would be about 6 and is raised, and 16384 / 8 stays 2048.
  EXPECT_EQ(loadTargetBytes(2048 * MiB, 8), 256 * MiB);
  EXPECT_EQ(loadTargetBytes(100 * MiB, 16), 256 * MiB);
  EXPECT_EQ(loadTargetBytes(16384 * MiB, 8), 2048 * MiB);
  // A 2 GiB file with 8 workers: up to 8 work items of 256 MiB.
  std::vector<int64_t> tensors(64, 32 * MiB);
  // The group count is 2048 / 256 = 8, so the 64 tensors of 32 MiB fall into groups of eight.
  EXPECT_EQ(
      contiguousLoadGroups(tensors, static_cast<int>(2048 * MiB / loadTargetBytes(2048 * MiB, 8)))
          .size(),
      8u);
}

TEST(SafetensorsHeader, FileOfTheReferenceWriter) {
  // Written by scripts/oracle/safetensors_fixture.py: space-padded header, metadata, an empty
  // tensor sharing its offset with the next one.
  fs::path file = fs::path(CORLITH_SOURCE_DIR) / "tests/nn/data/reference.safetensors";
  validateSafetensorsFile(file);
  auto spans = safetensorSpansInFileOrder(file);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 5u);
  EXPECT_EQ(spans->front(), (SafetensorSpan{"position_ids", 40}));
  auto loaded = loadWeightArrays({file});
  EXPECT_EQ(loaded.metadata, (StringMap{{"format", "pt"}}));
  EXPECT_EQ(loaded.weights.at("model.embed_tokens.weight").dtype(), mx::float16);
  // A dimension of zero is valid and its shape survives loading, unlike the negative dimension
  // refused above.
  EXPECT_EQ(loaded.weights.at("empty").shape(), (mx::Shape{0, 3}));
  // The sums read the values themselves, so a wrong data offset would show even where names, types
  // and shapes are right.
  EXPECT_EQ(mx::sum(loaded.weights.at("position_ids")).item<int64_t>(), 10);
  EXPECT_FLOAT_EQ(mx::sum(loaded.weights.at("model.norm.weight")).item<float>(), 6.0f);
}

}  // namespace corlith::weight_files_test
