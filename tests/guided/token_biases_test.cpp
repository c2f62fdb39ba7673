#include "fm-executor/guided/token_biases.h"

#include <gtest/gtest.h>

#include "byte_tokenizer.h"
#include "fm-executor/guided/completion_reserve.h"
#include "platform/json/json.h"

namespace corlith::test_guided {
namespace {

// Token strings given as a list; encoding is byte by byte as in ByteTokenizer.
class ListTokenizer : public ByteTokenizer {
 public:
  explicit ListTokenizer(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}
  std::optional<std::string> convertIdToToken(int id) const override {
    if (id < 0 || id >= static_cast<int>(tokens_.size())) return std::nullopt;
    return tokens_[static_cast<size_t>(id)];
  }

 private:
  std::vector<std::string> tokens_;
};

TEST(TokenBiases, ClosingBiasMarksWholeClosingTokensAndTheEndToken) {
  // Quote and brackets first, then the separators, then digits: near the limit a value ends
  // rather than grows.
  ListTokenizer tokenizer({"}", " }", "]", "\"", "7", "ab", "</s>", "77", ",", ":", ", "});
  std::vector<float> bias = ClosingTokenBias::compute(tokenizer, 6);
  EXPECT_EQ(bias, (std::vector<float>{90, 0, 90, 100, 30, 0, 200, 0, 60, 60, 0}));
  EXPECT_EQ(ClosingTokenBias::compute(tokenizer, 11),
            (std::vector<float>{90, 0, 90, 100, 30, 0, 0, 0, 60, 60, 0}));
  // Inside a string only its closing quote (and the end) is favoured; outside one the quote
  // that would open a string comes after brackets and separators.
  ClosingTokenBias::Phases phases = ClosingTokenBias::phases(bias);
  EXPECT_EQ(phases.insideString, (std::vector<float>{0, 0, 0, 100, 0, 0, 200, 0, 0, 0, 0}));
  EXPECT_EQ(phases.outsideString, (std::vector<float>{90, 0, 90, 45, 30, 0, 200, 0, 60, 60, 0}));
  EXPECT_EQ(ClosingTokenBias::compute(tokenizer, -1),
            ClosingTokenBias::compute(tokenizer, std::nullopt));
  // The end token's 200 replaces a closing token's 100.
  EXPECT_EQ(ClosingTokenBias::compute(tokenizer, 0)[0], 200.0f);
  EXPECT_TRUE(ClosingTokenBias::compute(ListTokenizer({}), 0).empty());
}

TEST(TokenBiases, WhitespaceTokensUnderEverySpelling) {
  const std::string gdot = "\xC4\xA0", cdot = "\xC4\x8A", meta = "\xE2\x96\x81";
  ListTokenizer tokenizer(
      {"<0x20>", gdot, meta, gdot + "a", "", " \n\t\r", gdot + cdot, "<0x41>", "a", meta + meta});
  WhitespaceTokenBias::Result r = WhitespaceTokenBias::compute(tokenizer);
  EXPECT_EQ(r.bias, (std::vector<float>{-200, -200, -200, 0, 0, -200, -200, 0, 0, -200}));
  EXPECT_EQ(r.tokenIDs, (std::set<int>{0, 1, 2, 5, 6, 9}));
  auto empty = WhitespaceTokenBias::compute(ListTokenizer({}));
  EXPECT_TRUE(empty.bias.empty());
  EXPECT_TRUE(empty.tokenIDs.empty());
}

TEST(TokenBiases, RunTrackerLatchesAfterThreeInARow) {
  WhitespaceRunTracker tracker(3, {1, 2});
  EXPECT_FALSE(tracker.record(1));
  EXPECT_FALSE(tracker.record(2));
  EXPECT_FALSE(tracker.record(9));
  EXPECT_EQ(tracker.consecutiveCount(), 0);
  EXPECT_FALSE(tracker.record(1));
  EXPECT_FALSE(tracker.record(1));
  EXPECT_TRUE(tracker.record(2));
  EXPECT_TRUE(tracker.record(9));  // the latch holds
  EXPECT_TRUE(tracker.isActive());
  EXPECT_TRUE(WhitespaceRunTracker(0, {}).record(5));
}

TEST(CompletionReserve, MinimalInstances) {
  struct Case {
    const char* schema;
    std::optional<std::string> minimal;
  };
  std::vector<Case> cases = {
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})", R"({"a":""})"},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["b"]})", std::nullopt},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", "{}"},
      {R"({"type":"array","items":{"type":"string"},"minItems":2})", R"(["",""])"},
      {R"({"type":"array","items":{"type":"string"}})", "[]"},
      {R"({"enum":[null,1]})", "null"},
      {R"({"const":"get_weather","enum":["x"]})", R"("get_weather")"},
      {R"({"anyOf":[{"type":"integer"},{"type":"string"}]})", "0"},
      {R"({"oneOf":[{"type":"boolean"}]})", "false"},
      {R"({"type":["string","null"]})", std::nullopt},
      {R"({"$ref":"#/definitions/x"})", std::nullopt},
      {R"({"$ref":"#/$defs/n","$defs":{"n":{"type":"object","properties":{"next":{"$ref":"#/$defs/n"}},"required":["next"]}}})",
       std::nullopt},
      {R"({"$ref":"#/$defs/p","$defs":{"p":{"type":"object","properties":{"x":{"$ref":"#/$defs/q"}},"required":["x"]},"q":{"type":"null"}}})",
       R"({"x":null})"},
  };
  for (const Case& c : cases) {
    JSONValue schema = parseJSON(c.schema);
    const JSONValue* defs = schema.find("$defs");
    JSONObject none;
    EXPECT_EQ(CompletionReserve::synthesizeMinimalJSON(schema.asObject(),
                                                       defs ? defs->asObject() : none, {}),
              c.minimal)
        << c.schema;
  }
}

TEST(CompletionReserve, EstimateCountsTokensOrFallsBack) {
  ByteTokenizer bytes;  // one token per byte
  EXPECT_EQ(
      CompletionReserve::estimate(
          R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})", bytes, 64),
      8);
  for (const char* fallback : {"not json", "[1,2]", R"({"type":["string","null"]})",
                               R"({"$ref":"#/$defs/n","$defs":{"n":{"$ref":"#/$defs/n"}}})"})
    EXPECT_EQ(CompletionReserve::estimate(fallback, bytes, 64), 64) << fallback;

  // A one-tool call envelope names its tool with "const": its estimate is the real length.
  const char* envelope =
      R"({"type":"object","properties":{"name":{"const":"get_weather"},)"
      R"("arguments":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}},)"
      R"("required":["name","arguments"]})";
  EXPECT_EQ(
      CompletionReserve::estimate(envelope, bytes, 64),
      static_cast<int>(std::string(R"({"name":"get_weather","arguments":{"city":""}})").size()));
}

// What the estimate builds is bounded by its cap: a hundred million items (or nested ones whose
// counts multiply) stop at cap × 16 bytes and give the cap, without the memory of the whole.
TEST(CompletionReserve, TheEstimateStopsAtItsCap) {
  ByteTokenizer bytes;
  const char* huge = R"({"type":"array","minItems":100000000,"items":{"type":"string"}})";
  const char* multiplied =
      R"({"type":"array","minItems":100000,"items":{"type":"array","minItems":100000,"items":{"type":"integer"}}})";
  for (const char* schema : {huge, multiplied}) {
    EXPECT_EQ(CompletionReserve::estimate(schema, bytes, 64, 4096), 4096) << schema;
    EXPECT_EQ(CompletionReserve::estimate(schema, bytes, 64), CompletionReserve::kDefaultCap)
        << schema;
  }
  // Below the cap the count is exact; at it, the cap.
  const char* ten = R"({"type":"array","minItems":10,"items":{"type":"integer"}})";
  EXPECT_EQ(CompletionReserve::estimate(ten, bytes, 64, 4096), 21);  // [0,0,…,0]
  EXPECT_EQ(CompletionReserve::estimate(ten, bytes, 64, 20), 20);
  EXPECT_EQ(CompletionReserve::estimate(ten, bytes, 64, 0), 0);

  bool exceeded = false;
  JSONValue schema = parseJSON(huge);
  EXPECT_EQ(CompletionReserve::synthesizeMinimalJSON(schema.asObject(), {}, {}, 1000, &exceeded),
            std::nullopt);
  EXPECT_TRUE(exceeded);
  exceeded = false;
  EXPECT_EQ(
      CompletionReserve::synthesizeMinimalJSON(parseJSON(ten).asObject(), {}, {}, 21, &exceeded),
      "[0,0,0,0,0,0,0,0,0,0]");
  EXPECT_FALSE(exceeded);
}

}  // namespace
}  // namespace corlith::test_guided
