/*
 * Pins down how generation settings are decoded from JSON, written back, loaded from a folder and
 * merged into a resolved model configuration. Most cases decode text in memory, while the load
 * test goes through a real file in a temporary folder. Malformed stop strings are dropped quietly,
 * but malformed ids make decoding throw, and loading turns that throw into an empty result.
 */
#include "runtime/loading/generation_config_file.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corlith::generation_config_file_test {
using Strings = std::set<std::string>;

namespace {
GenerationConfigFile read(const char* text) {
  return GenerationConfigFile::decode(parseJSON(text, json5()));
}
}  // namespace

TEST(GenerationConfigFile, StopKeysAreUnitedAndForgiving) {
  GenerationConfigFile f =
      read(R"({"eos_token_id": [1, 106], "stop_strings": ["END"], "stop": "STOP"})");
  EXPECT_EQ(f.eosTokenIds, IntOrIntArray(std::vector<int64_t>{1, 106}));
  EXPECT_EQ(f.stopStrings, (Strings{"END", "STOP"}));
  // The string "a" comes from both keys, once in a list and once bare; the set collapses the three
  // entries to {a, b}.
  EXPECT_EQ(read(R"({"stop": ["a", "b"], "stop_strings": "a"})").stopStrings, (Strings{"a", "b"}));
  EXPECT_EQ(read(R"({"stop_strings": [1, 2]})").stopStrings, Strings{});
  EXPECT_EQ(read(R"({"stop_strings": null, "stop": {"a": 1}})").stopStrings, Strings{});
  GenerationConfigFile empty = read("{}");
  EXPECT_FALSE(empty.eosTokenIds);
  EXPECT_TRUE(empty.stopStrings.empty());
  // An empty list stays present but empty, unlike null or an absent key. The merge below depends
  // on this, because an empty list clears the ids.
  EXPECT_EQ(read(R"({"eos_token_id": []})").eosTokenIds, IntOrIntArray(std::vector<int64_t>{}));
  EXPECT_FALSE(read(R"({"eos_token_id": null})").eosTokenIds);
}

TEST(GenerationConfigFile, BadIdsFailTheRead) {
  try {
    read(R"({"eos_token_id": "2", "stop": "x"})");
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.description(), "Expected Int or [Int]");
    EXPECT_EQ(e.codingPath(), "eos_token_id");
  }
}

TEST(GenerationConfigFile, Writing) {
  // The set sorts its strings, so b, a is written as a, b. Absent ids leave their key out.
  EXPECT_EQ(writeJSON(GenerationConfigFile(Strings{"b", "a"}).encode()),
            R"({"stop_strings":["a","b"]})");
  EXPECT_EQ(writeJSON(GenerationConfigFile({}, IntOrIntArray(2)).encode()),
            R"({"eos_token_id":2})");
  EXPECT_EQ(writeJSON(GenerationConfigFile().encode()), "{}");
}

TEST(GenerationConfigFile, LoadIgnoresMissingAndBadFiles) {
  // The process id in the folder name keeps concurrent runs from overwriting one another's file.
  auto dir = std::filesystem::temp_directory_path() / ("gencfg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(GenerationConfigFile::load(dir));
  auto write = [&](const char* text) { std::ofstream(dir / "generation_config.json") << text; };
  write("{\"eos_token_id\": \"2\", \"stop\": \"x\"}");
  EXPECT_FALSE(GenerationConfigFile::load(dir));
  write("{not json");
  EXPECT_FALSE(GenerationConfigFile::load(dir));
  // Ten thousand open brackets pass the parser's nesting limit. The direct read below shows that
  // the failure swallowed by load is the depth error, not a complaint about missing brackets.
  write(("{\"stop\": " + std::string(10000, '[')).c_str());
  EXPECT_FALSE(GenerationConfigFile::load(dir));
  try {
    readJSON5File(dir / "generation_config.json");
    FAIL();
  } catch (const JSONError& e) {
    EXPECT_EQ(e.caseName(), "tooDeep");
  }
  // The unquoted key, trailing comma, comment and single quotes need the JSON5 reader. The newline
  // ends the comment, so the stop key is still read.
  write("{eos_token_id: [1, 2,], // json5\n stop: 'x'}");
  auto f = GenerationConfigFile::load(dir);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->eosTokenIds->values(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(f->stopStrings, Strings{"x"});
  std::filesystem::remove_all(dir);
}

TEST(GenerationConfigFile, MergeIntoResolvedConfiguration) {
  using Ids = std::set<int64_t>;
  auto base = [] {
    ResolvedModelConfiguration r("/models/org/m");
    r.stopStrings = {"<own>"};
    r.eosTokenIds = {99};  // replaced by the merge either way
    return r;
  };
  ResolvedModelConfiguration ignored = base();
  // Without a file the passed ids replace 99 and the stop strings stay as they were.
  mergeGenerationConfig(ignored, Ids{1, 2}, std::nullopt);
  EXPECT_EQ(ignored.eosTokenIds, (Ids{1, 2}));
  EXPECT_EQ(ignored.stopStrings, Strings{"<own>"});

  ResolvedModelConfiguration noIds = base();
  mergeGenerationConfig(noIds, Ids{1}, read(R"({"stop": "S"})"));
  EXPECT_EQ(noIds.eosTokenIds, Ids{1});
  EXPECT_EQ(noIds.stopStrings, (Strings{"<own>", "S"}));

  ResolvedModelConfiguration emptyIds = base();
  mergeGenerationConfig(emptyIds, Ids{1}, read(R"({"eos_token_id": []})"));
  EXPECT_TRUE(emptyIds.eosTokenIds.empty());

  ResolvedModelConfiguration ids = base();
  // The ids in the file win over the passed ones: 1 survives because the file lists it, and the
  // repeated 106 collapses in the set.
  mergeGenerationConfig(ids, Ids{1}, read(R"({"eos_token_id": [106, 1, 106]})"));
  EXPECT_EQ(ids.eosTokenIds, (Ids{1, 106}));
}

}  // namespace corlith::generation_config_file_test
