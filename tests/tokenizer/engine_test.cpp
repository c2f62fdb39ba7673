/*
 * Tests the tokenizer engine at the level of its JSON description: HubTokenizer built from a
 * parsed tokenizer.json, and single decoders and pre-tokenizers built from one node. readSpec
 * supplies the descriptions from the data folders and expectedCases the reference ids stored
 * beside some of them. Some tests compare two encodings that must agree, others compare with fixed
 * results, and one checks the errors for malformed descriptions. The encoder is also shared
 * between threads and given very long words.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json/json.h"
#include "platform/tokenizer/decoder.h"
#include "platform/tokenizer/hub_tokenizer.h"
#include "platform/tokenizer/pre_tokenizer.h"
#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {
namespace {

JSONValue readSpec(const std::string& name) {
  std::ifstream in(std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/tokenizer/data" / name /
                   "tokenizer.json");
  std::stringstream s;
  s << in.rdbuf();
  return parseJSON(s.str());
}

// Plain ASCII, accented letters, Chinese characters with an emoji and digits, and runs of spaces
// at the start, middle and end. The concurrency test also relies on there being several texts to
// rotate through.
const char* kTexts[] = {"Hello world", "Les élèves étudient à l'école.", "東京 😀 x=1234",
                        "  spaced   out  "};

TEST(HubTokenizer, MergesAsStringsEncodeLikeMergesAsPairs) {
  JSONValue node = readSpec("qwen_style");
  // Built before the node is edited, so this one reads the merges as pairs.
  auto pairs = HubTokenizer::fromJSON(node);
  // A reference into the node: setting "merges" below changes what the second fromJSON reads.
  JSONObject& model = node.mutableObject().find("model")->mutableObject();
  JSONArray strings;
  // A pair such as ["a", "b"] becomes the string "a b".
  for (const auto& m : model.find("merges")->asArray())
    strings.emplace_back(m[0].asString() + " " + m[1].asString());
  // With no merges both models would agree without showing anything.
  ASSERT_FALSE(strings.empty());
  model.set("merges", std::move(strings));
  auto joined = HubTokenizer::fromJSON(node);
  for (const char* t : kTexts) EXPECT_EQ(joined->encode(t, true), pairs->encode(t, true)) << t;
}

TEST(HubTokenizer, MalformedModelsAreRejected) {
  struct Case {
    const char* json;
    const char* caseName;
    const char* messagePart;
  };
  // Each entry breaks one thing: a merge whose "b" has no id, a vocab id below zero, one that is
  // too large, an unknown normalizer type, a regex with an unclosed group, and a unigram entry
  // without its score. "malformed" marks bad content, "unsupported" a component type the engine
  // does not have.
  const Case cases[] = {
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})", "malformed",
       "merge of tokens outside the vocabulary: a b"},
      {R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})", "malformed",
       "vocab id of a"},
      {R"({"model": {"type": "WordLevel", "vocab": {"a": 1073741823}}})", "malformed",
       "vocab id of a"},
      {R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}, "normalizer": {"type": "Nope"}})",
       "unsupported", "normalizer Nope"},
      {R"({"model": {"type": "WordLevel", "vocab": {}}, "pre_tokenizer": {"type": "Split",
          "pattern": {"Regex": "("}, "behavior": "Isolated"}})",
       "malformed", "regex ("},
      {R"({"model": {"type": "Unigram", "vocab": [["a"]]}})", "malformed", "unigram vocab entry"},
  };
  for (const auto& c : cases) {
    try {
      HubTokenizer::fromJSON(parseJSON(c.json));
      // Reached when fromJSON accepts the description. The failure is recorded without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.json;
    } catch (const TokenizerFileError& e) {
      EXPECT_EQ(e.caseName(), c.caseName) << c.json;
      EXPECT_NE(e.message().find(c.messagePart), std::string::npos) << e.message();
    }
  }
}

TEST(HubTokenizer, IllFormedUtf8EncodesAsReplacementCharacters) {
  // Every ill-formed sequence reads as U+FFFD, never a byte that vanishes or a byte token.
  auto tok = HubTokenizer::fromJSON(readSpec("smollm2"));
  // The number of replacements depends on the bytes. A cut sequence that began well, E2 82 or F0
  // 9F 98, becomes one U+FFFD, while in C0 AF neither byte can start a character, so there are
  // two. The literal "a\xFF" is closed before "b" because "b" would otherwise be read as another
  // hex digit.
  struct Case {
    std::string raw, repaired;
  } cases[] = {
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"caf\xC3", "caf\uFFFD"},
      {"\xE2\x82 x \xF0\x9F\x98", "\uFFFD x \uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tok->encode(c.raw, false), tok->encode(c.repaired, false)) << c.repaired;
    // Decoding gives back the repaired text, as the original bytes are not kept in the ids.
    EXPECT_EQ(tok->decode(tok->encode(c.raw, false), false), c.repaired);
  }
}

TEST(HubTokenizer, ConcurrentEncodingGivesTheSameIds) {
  auto tok = HubTokenizer::fromJSON(readSpec("smollm2"));
  std::vector<std::vector<int>> expected;
  // The expected ids are computed before any thread starts, so they come from undisturbed
  // encoding.
  for (const char* t : kTexts) expected.push_back(tok->encode(t, false));
  std::vector<std::thread> threads;
  // Atomic because the four threads may count at the same time; the check itself waits until they
  // have ended.
  std::atomic<int> mismatches{0};
  for (int n = 0; n < 4; ++n) {
    // n is captured by value, since the loop goes on changing it while the thread runs; the rest
    // is shared by reference.
    threads.emplace_back([&, n] {
      for (int round = 0; round < 200; ++round) {
        // Adding n staggers the threads: in round 0 threads 0 to 3 encode texts 0 to 3, and they
        // stay one text apart after that.
        size_t i = (round + n) % std::size(kTexts);
        // Fresh words too, so the cache is written while others read it.
        std::string fresh = "w" + std::to_string(n * 1000 + round);
        // The ids are not needed, just the encoding of a word no other round uses: thread 1 goes
        // from w1000 to w1199, thread 2 from w2000 to w2199.
        tok->encode(fresh, false);
        if (tok->encode(kTexts[i], false) != expected[i]) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Reads the pairs of text and reference ids of a data folder, in file order, which the callers
// rely on when they index them.
std::vector<std::pair<std::string, std::vector<int>>> expectedCases(const std::string& name) {
  std::ifstream in(std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/tokenizer/data" / name /
                   "expected.json");
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::pair<std::string, std::vector<int>>> out;
  // The parsed value has a name so that it outlives the loop over the array inside it.
  const JSONValue expected = parseJSON(text.str());
  for (const JSONValue& c : expected["cases"].asArray()) {
    std::vector<int> ids;
    for (const JSONValue& id : c["ids"].asArray()) ids.push_back(static_cast<int>(id.asInt()));
    out.emplace_back(c["text"].asString(), std::move(ids));
  }
  return out;
}

// A 24 KB word over a Unigram vocabulary with a 1,000-byte piece: the segmentation walks the
// pieces that start at each position instead of looking up every substring up to the longest
// piece, with the reference's ids (scripts/oracle/unigram_long_word.py).
TEST(HubTokenizer, UnigramLongWordOverALongPieceEncodesAsTheReference) {
  auto tok = HubTokenizer::fromJSON(readSpec("unigram_long_piece"));
  auto cases = expectedCases("unigram_long_piece");
  // These two checks keep the test from passing on data that has become smaller or lost its long
  // word.
  ASSERT_EQ(cases.size(), 4u);
  ASSERT_GT(cases[0].first.size(), 24000u);
  for (const auto& [text, ids] : cases)
    EXPECT_EQ(tok->encode(text, false), ids) << text.substr(0, 40);
}

// Added tokens whose spans meet: an rstrip token before a white-space token, stripping into
// white space another token already took, single-word tokens inside words. The ids are the
// reference's (scripts/oracle/added_token_spans.py).
TEST(HubTokenizer, AddedTokenSpansMeetAsTheReferenceSplitsThem) {
  auto tok = HubTokenizer::fromJSON(readSpec("added_spans"));
  auto cases = expectedCases("added_spans");
  ASSERT_GE(cases.size(), 10u);
  // A mismatch prints the text as JSON, so that line feeds and spaces at its ends can be seen.
  for (const auto& [text, ids] : cases)
    EXPECT_EQ(tok->encode(text, false), ids) << writeJSON(JSONValue(text));
}

TEST(HubTokenizer, LongWordWithoutMergesStaysLinear) {
  auto tok = HubTokenizer::fromJSON(readSpec("smollm2"));
  // Work that grew with the square of the length would mean some 4 x 10^10 steps here. The
  // assertion itself covers the round trip; slow encoding shows in the running time.
  std::string word(200000, 'z');
  word += "Hello";
  auto ids = tok->encode(word, false);
  EXPECT_EQ(tok->decode(ids, false), word);
}

}  // namespace
}  // namespace corlith::tok

namespace corlith::tok {
namespace {

// A decoder maps a list of tokens to a list of text parts; the decoded text is those parts joined
// with nothing between them.
std::string decodeWith(const Decoder& d, std::vector<std::string> tokens) {
  std::string out;
  for (const auto& p : d(std::move(tokens))) out += p;
  return out;
}

// Outputs the oracle gives for these token lists.
TEST(Decoders, MetaspaceFirstTokenLosesItsMarkers) {
  // The UTF-8 bytes of U+2581, the marker that stands for a space inside the tokens.
  const std::string m = "\xE2\x96\x81";
  struct Case {
    std::vector<std::string> tokens;
    const char* always;
    const char* never;
  };
  // With "always" the first token loses its markers wherever they stand, and later tokens turn
  // theirs into spaces; with "never" all tokens turn theirs into spaces. So {"a▁", "▁▁b"} gives
  // "a" + "  b" with "always" and "a " + "  b" with "never". A real space in the first token, as
  // in the second case, is kept.
  const Case cases[] = {
      {{m + m + m + "a"}, "a", "   a"},
      {{" " + m + "a"}, " a", "  a"},
      {{m, m}, " ", "  "},
      {{"a" + m, m + m + "b"}, "a  b", "a   b"},
      {{m + "a" + m + m + "b"}, "ab", " a  b"},
  };
  auto always = makeDecoder(
      parseJSON(R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"})"));
  auto never = makeDecoder(
      parseJSON(R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never"})"));
  for (const auto& c : cases) {
    EXPECT_EQ(decodeWith(always, c.tokens), c.always);
    EXPECT_EQ(decodeWith(never, c.tokens), c.never);
  }
}

}  // namespace
}  // namespace corlith::tok

namespace corlith::tok {
namespace {

// Splits of ",,a,,b,c,," on "," as the oracle gives them, for every behaviour and inversion.
TEST(PreTokenizers, SplitBehaviours) {
  struct Case {
    const char* behavior;
    bool invert;
    std::vector<std::string> pieces;
  };
  // Inverting makes the letters the matches and the commas the text between them. That is why
  // MergedWithPrevious inverted equals MergedWithNext not inverted: in both a letter ends up
  // behind the comma before it. Contiguous joins neighbouring matches, so its result is the same
  // either way. Removed inverted drops the letters and leaves the seven commas as separate pieces.
  const Case cases[] = {
      {"MergedWithPrevious", false, {",", ",", "a,", ",", "b,", "c,", ","}},
      {"MergedWithPrevious", true, {",", ",a", ",", ",b", ",c", ",", ","}},
      {"MergedWithNext", false, {",", ",a", ",", ",b", ",c", ",", ","}},
      {"MergedWithNext", true, {",", ",", "a,", ",", "b,", "c,", ","}},
      {"Contiguous", false, {",,", "a", ",,", "b", ",", "c", ",,"}},
      {"Contiguous", true, {",,", "a", ",,", "b", ",", "c", ",,"}},
      {"Isolated", false, {",", ",", "a", ",", ",", "b", ",", "c", ",", ","}},
      {"Removed", false, {"a", "b", "c"}},
      {"Removed", true, {",", ",", ",", ",", ",", ",", ","}},
  };
  for (const auto& c : cases) {
    JSONObject node{{"type", "Split"},
                    {"pattern", JSONObject{{"Regex", ","}}},
                    {"behavior", c.behavior},
                    {"invert", c.invert}};
    auto split = makePreTokenizer(JSONValue(node));
    EXPECT_EQ(split({",,a,,b,c,,"}, true), c.pieces) << c.behavior << " invert=" << c.invert;
  }
}

}  // namespace
}  // namespace corlith::tok
