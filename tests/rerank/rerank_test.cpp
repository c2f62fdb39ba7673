// Reranking: the records and error texts, the request and response checks and the ranking, the
// input processors, the listwise model and the causal and listwise scorers on a model container
// (against the oracle's scores on tiny folders).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "bridge/tokenizer_folder_loader.h"
#include "models/jina_reranker_model.h"
#include "models/llm_model_factory.h"
#include "platform/json/json.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/adapters/model_adapter.h"
#include "runtime/rerank/reranker.h"
#include "runtime/rerank/reranker_input_processors.h"
#include "runtime/rerank/reranker_scoring.h"
#include "support/thrown_error.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

fs::path data(const std::string& name) {
  return fs::path(CORLITH_SOURCE_DIR) / "tests/rerank/data" / name;
}

// A file that cannot be opened is not reported here: nothing is streamed and parseJSON gets an
// empty text.
JSONValue readJSON(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return parseJSON(s.str());
}

// Runs f and returns the RerankerError it throws, so a test can go on to check its caseName or its
// full text in one expression.
template <class F>
RerankerError errorOf(F&& f) {
  return test_support::thrownError<RerankerError>(std::forward<F>(f), RerankerError::emptyPrompt());
}

using Texts = std::vector<std::string>;
const RerankExecutionOptions kOptions{4, 4096, 512, RerankTruncationPolicy::truncate};
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(RerankRecords, RangesSigmoidAndErrorTexts) {
  EXPECT_EQ(validRange(RerankScoreKind::normalizedRelevance), (ScoreRange{0.0, 1.0}));
  EXPECT_EQ(validRange(RerankScoreKind::cosineSimilarity), (ScoreRange{-1.0, 1.0}));
  EXPECT_FALSE(validRange(RerankScoreKind::logit));
  EXPECT_EQ(sigmoid(0), 0.5);
  // Far out the result must settle on exactly 1 and 0. Written as e^x / (1 + e^x), the value at
  // 1000 would be inf / inf, a NaN, because e^1000 overflows a double.
  EXPECT_EQ(sigmoid(1000), 1.0);
  EXPECT_EQ(sigmoid(-1000), 0.0);
  EXPECT_TRUE(std::isnan(sigmoid(kNaN)));
  // The identity transform lets an infinity through; refusing non-finite scores is left to the
  // container's score checks.
  EXPECT_TRUE(std::isinf(apply(RerankerScoreTransform::identity, kInf)));
  EXPECT_EQ((RerankerLogits{2.5, 4.0}.difference()), -1.5);
  // Identifier and text agree and only the metadata value differs, so equality has to take the
  // metadata into account.
  RerankDocument a{"x", "t", {{"k", "1"}}}, b{"x", "t", {{"k", "2"}}};
  EXPECT_NE(a, b);

  const ScoreRange unit{0.0, 1.0};
  // Each row pairs an error with its exact text. The rows also pin how numbers are printed: whole
  // doubles keep their fraction (0.0...1.0), small ones turn to 1e-05, and non-finite ones read
  // nan, inf and -inf.
  struct Case {
    RerankerError error;
    const char* text;
  } cases[] = {
      {RerankerError::invalidExecutionOption("maxBatchTokens", 0),
       "maxBatchTokens must be greater than zero, but received 0."},
      {RerankerError::invalidMinimumScore(kNaN, unit),
       "minimumScore nan is outside the valid range 0.0...1.0."},
      {RerankerError::invalidMinimumScore(kInf, std::nullopt),
       "minimumScore must be finite, but received inf."},
      {RerankerError::invalidScoreCount(3, 2), "Reranker returned 2 scores for 3 documents."},
      {RerankerError::scoreOutOfRange(1, 1.5, unit),
       "Reranker score 1.5 for document 1 is outside 0.0...1.0."},
      {RerankerError::classifierTokenIsNotSingleToken("yes", {9, 4}),
       "Classifier token 'yes' must encode to exactly one token, but encoded to [9, 4]."},
      {RerankerError::tokenLimitTooSmall(4, 4),
       "maxInputTokens (4) is too small for the reranker template (4 tokens)."},
      {RerankerError::emptyDocument(2), "Reranker document at index 2 must not be empty."},
      {RerankerError::invalidResultOrder(0, 1),
       "scores must preserve document order; expected index 0, received 1."},
      {RerankerError::nonFiniteScore(0, -kInf),
       "Reranker returned non-finite score -inf for document 0."},
      {RerankerError::inputTooLong(10, 8),
       "Reranker input contains 10 tokens, exceeding the 8-token limit."},
      {RerankerError::tooManyDocuments(4, 3),
       "Reranker received 4 documents, exceeding the limit of 3."},
      {RerankerError::invalidLogitShape({2, 3, 4}),
       "Reranker logits must have shape [batch, labels], but received [2, 3, 4]."},
      {RerankerError::invalidMinimumScore(1e-05, unit),
       "minimumScore 1e-05 is outside the valid range 0.0...1.0."},
      {RerankerError::thresholdUnsupported(),
       "minimumScore is unavailable for rerankers with unbounded logit scores."},
      {RerankerError::emptyQuery(), "Reranker query must not be empty."},
      {RerankerError::emptyPrompt(), "Reranker prompt is empty."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.text);
}

// A container over fixed scores (for every call, the same list).
std::shared_ptr<RerankerContainer> fixed(
    std::vector<double> scores, RerankScoreKind kind = RerankScoreKind::normalizedRelevance,
    int* calls = nullptr) {
  // The closure holds its own copy of the scores and ignores query and documents, so a test can
  // return too many scores, or bad ones, on purpose. calls is kept as a bare pointer: the counter
  // must outlive the container.
  return std::make_shared<RerankerContainer>(
      "m", kind,
      [scores, calls](const std::string&, const std::vector<std::string>&,
                      const std::optional<std::string>&, const RerankExecutionOptions&) {
        if (calls) ++*calls;
        return scores;
      });
}

// Gives the original document positions in the order of the results, which is how the tests below
// read a ranking.
std::vector<int64_t> indices(const RerankResponse& r) {
  std::vector<int64_t> out;
  for (const auto& x : r.results) out.push_back(x.index);
  return out;
}

TEST(RerankOperation, ChecksInOrderRankingCutsAndRecords) {
  // Documents 1 and 2 tie at 0.9 and must stay in document order, ahead of 0.2 and 0.1: the
  // ranking is 1, 2, 0, 3.
  auto r = fixed({0.2, 0.9, 0.9, 0.1});
  std::vector<std::string> four{"a", "b", "c", "d"};
  EXPECT_EQ(indices(r->rerank("q", four, std::nullopt, std::nullopt, std::nullopt, kOptions)),
            (std::vector<int64_t>{1, 2, 0, 3}));
  // With a minimum of 0.5, document 1 (0.1) drops out, so a topK of 3 yields only two results.
  auto cut = fixed({0.9, 0.1, 0.8});
  EXPECT_EQ(indices(cut->rerank("q", Texts{"a", "b", "c"}, std::nullopt, 3, 0.5, kOptions)),
            (std::vector<int64_t>{0, 2}));
  // A topK above the number of documents is allowed, and the minimum is inclusive: document 2
  // scores exactly 0.8 and stays.
  EXPECT_EQ(indices(cut->rerank("q", Texts{"a", "b", "c"}, std::nullopt, 10, 0.8, kOptions)),
            (std::vector<int64_t>{0, 2}));

  // The first failure in the fixed order.
  EXPECT_EQ(
      errorOf([&] { r->rerank(" \n", four, std::nullopt, 0, std::nullopt, kOptions); }).caseName(),
      "emptyQuery");
  // topK is 0 here as well, yet the document is reported: documents are checked before topK. A
  // lone tab counts as empty, and the index in the text is the document's position, 2.
  auto tab = errorOf([&] {
    r->rerank("q", Texts{"a", "b", "\t", "d"}, std::nullopt, 0, std::nullopt, kOptions);
  });
  EXPECT_EQ(tab.caseName(), "emptyDocument");
  EXPECT_EQ(tab.errorDescription(), "Reranker document at index 2 must not be empty.");
  EXPECT_EQ(errorOf([&] {
              r->rerank("q", four, std::nullopt, -3, std::nullopt, kOptions);
            }).errorDescription(),
            "topK must be greater than zero, but received -3.");
  // The first two options are both 0, but only the first failure is reported, and it names
  // maxBatchSize.
  RerankExecutionOptions zeros{0, 0, 1, RerankTruncationPolicy::truncate};
  EXPECT_EQ(errorOf([&] {
              r->rerank("q", four, std::nullopt, std::nullopt, std::nullopt, zeros);
            }).errorDescription(),
            "maxBatchSize must be greater than zero, but received 0.");
  EXPECT_EQ(
      errorOf([&] { r->rerank("q", four, std::nullopt, std::nullopt, 1.5, kOptions); }).caseName(),
      "invalidMinimumScore");
  // Logits have no valid range, so values such as -50 and 1e6 pass the score checks, while a
  // minimum score cannot be applied to them.
  auto logits = fixed({-50, 1e6}, RerankScoreKind::logit);
  EXPECT_EQ(errorOf([&] {
              logits->rerank("q", Texts{"a", "b"}, std::nullopt, std::nullopt, 0.5, kOptions);
            }).caseName(),
            "thresholdUnsupported");
  // An infinite minimum is refused for not being finite before the score kind is considered; the
  // finite 0.5 above gets as far as thresholdUnsupported.
  EXPECT_EQ(errorOf([&] {
              logits->rerank("q", Texts{"a", "b"}, std::nullopt, std::nullopt, kInf, kOptions);
            }).errorDescription(),
            "minimumScore must be finite, but received inf.");
  EXPECT_EQ(logits->scores("q", std::vector<std::string>{"a", "b"}, std::nullopt, kOptions)
                .results.size(),
            2u);
  // -1.0 is the lower end of the cosine range and therefore a valid minimum. Being inclusive, it
  // keeps the document that scores exactly -1.0, so both come back.
  auto cosine = fixed({-1.0, 0.5}, RerankScoreKind::cosineSimilarity);
  EXPECT_EQ(cosine->rerank("q", Texts{"a", "b"}, std::nullopt, std::nullopt, -1.0, kOptions)
                .results.size(),
            2u);

  // Score checks of the container.
  EXPECT_EQ(errorOf([&] {
              fixed({0.1, 0.2, 0.3})
                  ->scores("q", std::vector<std::string>{"a", "b"}, std::nullopt, kOptions);
            }).errorDescription(),
            "Reranker returned 3 scores for 2 documents.");
  // The logit kind has no range to violate, so NaN has to be caught by a finiteness check of its
  // own.
  EXPECT_EQ(errorOf([&] {
              fixed({0.1, kNaN}, RerankScoreKind::logit)
                  ->scores("q", std::vector<std::string>{"a", "b"}, std::nullopt, kOptions);
            }).caseName(),
            "nonFiniteScore");
  EXPECT_EQ(
      errorOf([&] {
        fixed({0.1, 1.5})->scores("q", std::vector<std::string>{"a", "b"}, std::nullopt, kOptions);
      }).errorDescription(),
      "Reranker score 1.5 for document 1 is outside 0.0...1.0.");
  // Without documents the scoring closure is not called at all: the counter stays 0 and the
  // response still carries the model ID.
  int calls = 0;
  auto empty = fixed({}, RerankScoreKind::normalizedRelevance, &calls);
  auto none = empty->rerank("q", Texts{}, std::nullopt, std::nullopt, std::nullopt, kOptions);
  EXPECT_TRUE(none.results.empty());
  EXPECT_EQ(none.modelID, "m");
  EXPECT_EQ(calls, 0);

  // Records: identifiers compared as canonical equivalents, checked before any scoring.
  std::vector<RerankDocument> docs{{"\xC3\xA9", "a", {}}, {"e\xCC\x81", "b", {}}};
  // The first identifier is a precomposed e-acute, the second an e followed by a combining acute
  // accent: different bytes, same character. As r returns four scores for these two documents, a
  // check made after scoring would meet the wrong count first.
  EXPECT_EQ(errorOf([&] { r->scores("q", docs, std::nullopt, kOptions); }).caseName(),
            "duplicateDocumentID");
  // The record form ranks like the text form and returns the whole record: 0.9 belongs to the
  // first document, so topK 1 gives x.
  auto recs = cut->rerank(
      "q", std::vector<RerankDocument>{{"x", "a", {}}, {"y", "b", {}}, {"z", "c", {{"k", "v"}}}},
      std::nullopt, 1, std::nullopt, kOptions);
  ASSERT_EQ(recs.results.size(), 1u);
  EXPECT_EQ(recs.results[0].document.id, "x");

  // Response checks of a reranker of its own.
  struct Wrong : Reranker {
    // Returned by scores() exactly as set, without the container's checks, so what fails below is
    // caught by the rerank that Wrong inherits.
    RerankResponse answer;
    std::string modelID() const override { return "m"; }
    RerankScoreKind scoreKind() const override { return RerankScoreKind::normalizedRelevance; }
    RerankResponse scores(const std::string&, const std::vector<std::string>&,
                          const std::optional<std::string>&,
                          const RerankExecutionOptions&) override {
      return answer;
    }
  } wrong;
  // The scores fall from 0.5 to 0.4, as in a finished ranking, but scores() has to answer in
  // document order, so index 1 in first place is an error.
  wrong.answer = {"m", RerankScoreKind::normalizedRelevance, {{1, 0.5}, {0, 0.4}}};
  EXPECT_EQ(
      errorOf([&] {
        wrong.rerank("q", Texts{"a", "b"}, std::nullopt, std::nullopt, std::nullopt, kOptions);
      }).errorDescription(),
      "scores must preserve document order; expected index 0, received 1.");
  // Order and scores are valid this time; only the model ID differs from the "m" that modelID()
  // reports.
  wrong.answer = {"other", RerankScoreKind::normalizedRelevance, {{0, 0.5}, {1, 0.4}}};
  EXPECT_EQ(
      errorOf([&] {
        wrong.rerank("q", Texts{"a", "b"}, std::nullopt, std::nullopt, std::nullopt, kOptions);
      }).errorDescription(),
      "Reranker response metadata does not match the loaded model.");
}

// Words split at spaces; special tokens known by name; every other word gets the next id.
class WordTokenizer : public Tokenizer {
 public:
  // Gives the special tokens the ids 0 to 5 up front. convertTokenToId only looks tokens up and
  // adds none, so a processor could not resolve <s> or a marker before it had occurred in some
  // text.
  WordTokenizer() {
    for (const char* s : {"<s>", "</s>", "[CLS]", "[SEP]", "<|rerank_token|>", "<|embed_token|>"})
      id(s);
  }
  std::vector<int> encode(const std::string& text, bool) const override {
    std::vector<int> out;
    std::string t = text;
    // Sets spaces around each marker so that the split below sees it as a word even when it
    // touches other text. The search resumes behind the marker and both added spaces. In
    // "a<|embed_token|>b" the 15-character marker is found at 1 and the search goes on at 18, the
    // b; resuming at 1 would find the same marker forever.
    for (const char* marker : {"<|rerank_token|>", "<|embed_token|>"})
      for (size_t at = t.find(marker); at != std::string::npos;
           at = t.find(marker, at + std::strlen(marker) + 2))
        t.replace(at, std::strlen(marker), std::string(" ") + marker + " ");
    std::stringstream ss(t);
    // Extraction skips any run of whitespace, newlines included, so an empty or blank text encodes
    // to no tokens.
    for (std::string w; ss >> w;) out.push_back(id(w));
    return out;
  }
  std::string decode(const std::vector<int>&, bool) const override { return ""; }
  std::optional<int> convertTokenToId(const std::string& token) const override {
    auto it = ids_.find(token);
    // Only names containing '<' are given out. An ordinary word yields nullopt even when it has an
    // id, and so do [CLS] and [SEP], although the constructor registers them.
    if (it == ids_.end() || token.find('<') == std::string::npos) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }

 private:
  int id(const std::string& w) const {
    // The size is read before the insertion, so a new word gets the next free id, starting at 0;
    // for a known word emplace inserts nothing and the old id is returned.
    auto [it, added] = ids_.emplace(w, static_cast<int>(ids_.size()));
    return it->second;
  }
  // Mutable because encode is const yet numbers new words as it meets them. Ids depend on the
  // order of first use, so they can only be compared within one tokenizer.
  mutable std::map<std::string, int> ids_;
};

TEST(RerankProcessors, PairsQwen3AndListwise) {
  WordTokenizer tok;
  auto trunc = RerankTruncationPolicy::truncate;
  XLMRobertaRerankerInputProcessor xlmr;
  // The template alone takes 4 tokens: <s>, two </s> between the texts and one at the end. A limit
  // of 4 is refused even for empty texts, as it leaves no room for content.
  auto small = errorOf([&] { xlmr.encode("", "", tok, 4, trunc); });
  EXPECT_EQ(small.errorDescription(),
            "maxInputTokens (4) is too small for the reranker template (4 tokens).");
  // 5 - 4 leaves one token of content, which goes to q1; the document is cut away entirely while
  // all four special tokens stay.
  auto five = xlmr.encode("q1 q2 q3", "d1 d2 d3", tok, 5, trunc);
  int64_t bos = *tok.convertTokenToId("<s>"), eos = *tok.convertTokenToId("</s>");
  EXPECT_EQ(five.tokenIds, (std::vector<int64_t>{bos, tok.encode("q1", false)[0], eos, eos, eos}));
  EXPECT_EQ(*five.tokenTypeIds, std::vector<int64_t>(5, 0));
  // The same texts under the error policy are refused rather than cut: 3 + 3 words and 4 special
  // tokens make 10.
  EXPECT_EQ(errorOf([&] {
              xlmr.encode("q1 q2 q3", "d1 d2 d3", tok, 5, RerankTruncationPolicy::error);
            }).errorDescription(),
            "Reranker input contains 10 tokens, exceeding the 5-token limit.");
  // 2 query words, 5 document words and 3 special tokens make 10. The first four (opening token,
  // a, b, separator) are type 0; the five document words and the closing separator are type 1.
  auto bert = BERTRerankerInputProcessor().encode("a b", "c d e f g", tok, std::nullopt, trunc);
  EXPECT_EQ(bert.tokenIds.size(), 10u);
  EXPECT_EQ(*bert.tokenTypeIds, (std::vector<int64_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));

  Qwen3RerankerInputProcessor qwen;
  auto full = qwen.encode("q", "a long document", tok, std::nullopt, trunc);
  // Prefix and suffix are encoded with the same tokenizer as the prompt, so their lengths and ids
  // can be compared directly. The text must match the processor's template word for word, though
  // not in its whitespace, which WordTokenizer drops.
  auto prefix = tok.encode(
      "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query "
      "and "
      "the Instruct provided. Note that the answer can only be \"yes\" or "
      "\"no\".<|im_end|>\n<|im_start|>user\n",
      false);
  auto suffix = tok.encode("<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n", false);
  int64_t fixedPart = static_cast<int64_t>(prefix.size() + suffix.size());
  // One token more than the fixed parts is the smallest limit that works. Only the middle is cut,
  // and from its end, so what remains is its first token, right after the prefix.
  auto one = qwen.encode("q", "a long document", tok, fixedPart + 1, trunc);
  EXPECT_EQ(one.tokenIds.size(), static_cast<size_t>(fixedPart + 1));
  EXPECT_EQ(one.tokenIds[prefix.size()],
            tok.encode("<Instruct>:", false)[0]);  // the middle's first token
  // A limit that just holds prefix and suffix is refused, since nothing of the middle would be
  // left.
  EXPECT_EQ(errorOf([&] { qwen.encode("q", "d", tok, fixedPart, trunc); }).caseName(),
            "tokenLimitTooSmall");
  EXPECT_GT(full.tokenIds.size(), one.tokenIds.size());

  JinaRerankerInputProcessor jina(std::nullopt);
  // The first document carries a document marker in its own text. Left there, it would be counted
  // as a third document by anything that finds documents by their markers.
  auto listwise =
      jina.encode("query", {"first <|embed_token|> doc", "second"}, tok, std::nullopt, trunc);
  int64_t doc = *tok.convertTokenToId("<|embed_token|>"),
          query = *tok.convertTokenToId("<|rerank_token|>");
  EXPECT_EQ(std::count(listwise.tokenIds.begin(), listwise.tokenIds.end(), doc),
            2);  // the embedded marker was cleaned
  EXPECT_EQ(std::count(listwise.tokenIds.begin(), listwise.tokenIds.end(), query), 1);
  EXPECT_EQ(*listwise.markerTokenIds, (RerankerMarkerTokenIds{query, doc}));
  // With no documents the prompt is still built: it has no document marker and announces 0
  // passages.
  auto zero = jina.encode("query", {}, tok, std::nullopt, trunc);
  EXPECT_EQ(std::count(zero.tokenIds.begin(), zero.tokenIds.end(), doc), 0);
  EXPECT_NE(jina.prompt("query", {}).find("provide you with 0 passages"), std::string::npos);
  // Truncation cuts every document to one common length and keeps all markers.
  size_t emptyLength = tok.encode(jina.prompt("query", {"", ""}), false).size();
  // emptyLength is the prompt with both documents empty, so the limit leaves 2 tokens for 8
  // document words. Both markers must survive the cut, or a document would have no place to be
  // scored.
  auto cut = jina.encode("query", {"w1 w2 w3 w4 w5 w6", "v1 v2"}, tok,
                         static_cast<int64_t>(emptyLength + 2), trunc);
  EXPECT_LE(cut.tokenIds.size(), emptyLength + 2);
  EXPECT_EQ(std::count(cut.tokenIds.begin(), cut.tokenIds.end(), doc), 2);
  // One token below the empty prompt not even the template fits, and the error gives emptyLength
  // as the template's size.
  auto tight = errorOf([&] {
    jina.encode("query", {"a", "b"}, tok, static_cast<int64_t>(emptyLength - 1), trunc);
  });
  EXPECT_EQ(tight.errorDescription(), "maxInputTokens (" + std::to_string(emptyLength - 1) +
                                          ") is too small for the reranker template (" +
                                          std::to_string(emptyLength) + " tokens).");
}

// The groups hold positions in the list of counts. Every row is padded to the longest in its
// group, so a group costs longest count times rows; with ascending counts the row just added is
// the longest.
TEST(RerankScoring, MicroBatchesByPaddedSize) {
  // Sorted counts 5, 7, 9 with 4 per batch and 16 tokens: [5, 7] (7 x 2 = 14) then [9] (9 x 3 >
  // 16).
  EXPECT_EQ(causalMicroBatches({5, 7, 9}, 4, 16), (std::vector<std::vector<size_t>>{{0, 1}, {2}}));
  // The limit on rows applies by itself: 5 and 7 would fit together in 16 tokens, but one row per
  // batch keeps them apart.
  EXPECT_EQ(causalMicroBatches({5, 7, 9}, 1, 16),
            (std::vector<std::vector<size_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(causalMicroBatches({40}, 4, 16),
            (std::vector<std::vector<size_t>>{{0}}));  // alone it is never refused
  EXPECT_TRUE(causalMicroBatches({}, 4, 16).empty());
}

std::shared_ptr<ModelContainer> container(const std::string& name) {
  bridge::TokenizerFolderLoader loader;
  return LLMModelFactory::shared()->loadContainer(data(name), loader);
}

// Keeps the order of the JSON array, so position i in the result lines up with entry i of the
// reference scores.
std::vector<std::string> strings(const JSONValue& v) {
  std::vector<std::string> out;
  for (const auto& x : v.asArray()) out.push_back(x.asString());
  return out;
}

TEST(RerankScoring, CausalScoresMatchTheOracleWhateverTheBatching) {
  auto c = container("qwen3_yesno");
  JSONValue ref = readJSON(data("qwen3_yesno") / "reference.json");
  auto docs = strings(ref["documents"]);
  // Batches of one row and of up to four must give the same scores, in document order, so neither
  // padding nor grouping may leak into the results.
  for (int64_t batch : {1, 4}) {
    RerankExecutionOptions options{batch, 4096, 16, RerankTruncationPolicy::truncate};
    auto scores =
        causalRerankerScores(*c, ref["query"].asString(), docs, std::nullopt, 4096, options);
    ASSERT_EQ(scores.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i)
      EXPECT_NEAR(scores[i], ref["prompts"][i]["score"].asDouble(), 1e-4)
          << "batch " << batch << " document " << i;
  }
  EXPECT_TRUE(causalRerankerScores(*c, "q", {}, std::nullopt, 16, kOptions).empty());
  // A budget below the prompt's fixed parts fails in encoding.
  RerankExecutionOptions tiny{4, 8, 16, RerankTruncationPolicy::truncate};
  EXPECT_EQ(
      errorOf([&] { causalRerankerScores(*c, "q", {"d"}, std::nullopt, 4096, tiny); }).caseName(),
      "tokenLimitTooSmall");
  // The budget is unchanged, only the policy differs: under the error policy the whole prompt is
  // measured and refused as too long instead of the template being reported as too large.
  tiny.truncation = RerankTruncationPolicy::error;
  EXPECT_EQ(
      errorOf([&] { causalRerankerScores(*c, "q", {"d"}, std::nullopt, 4096, tiny); }).caseName(),
      "inputTooLong");
  // Through a container reranker: ranked by score.
  RerankerContainer reranker(
      "tiny", RerankScoreKind::normalizedRelevance,
      [&](const std::string& q, const std::vector<std::string>& d,
          const std::optional<std::string>& i,
          const RerankExecutionOptions& o) { return causalRerankerScores(*c, q, d, i, 4096, o); });
  // The container sorts and cuts what the scorer returns. The size is asserted first because the
  // comparison after it reads two results.
  auto ranked =
      reranker.rerank(ref["query"].asString(), docs, std::nullopt, 2, std::nullopt, kOptions);
  ASSERT_EQ(ranked.results.size(), 2u);
  EXPECT_GE(ranked.results[0].score, ranked.results[1].score);
}

TEST(RerankScoring, ListwiseScoresMatchTheOracleAndRefuseEarly) {
  auto c = container("jina_listwise");
  JSONValue ref = readJSON(data("jina_listwise") / "reference.json");
  auto docs = strings(ref["documents"]);
  // The 8 is the most documents accepted in one call, the limit that is set to 3 further down. All
  // documents are scored from one prompt, so there is no batching to vary as in the causal test.
  auto scores =
      listwiseRerankerScores(*c, ref["query"].asString(), docs, std::nullopt, 4096, 8, kOptions);
  ASSERT_EQ(scores.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i)
    EXPECT_NEAR(scores[i], ref["scores"][i].asDouble(), 1e-4) << i;

  // The model's own checks.
  JinaRerankerModel* model = nullptr;
  // The cast gives null for any other model type, which the assertion below catches. The pointer
  // is used outside perform afterwards, in calls that all finish before the holder thread starts.
  c->perform(
      [&](LanguageModel& m, const Tokenizer&) { model = dynamic_cast<JinaRerankerModel*>(&m); });
  ASSERT_TRUE(model);
  std::vector<int64_t> ids;
  for (const auto& x : ref["ids"].asArray()) ids.push_back(x.asInt());
  int64_t q = 0, d = 0;
  c->perform([&](LanguageModel&, const Tokenizer& t) {
    q = *t.convertTokenToId("<|rerank_token|>");
    d = *t.convertTokenToId("<|embed_token|>");
  });
  // The reference ids already hold one query marker; a second one appended at the end makes the
  // choice of query position ambiguous, and the error states the count found.
  RerankerInput twoQueries{ids, std::nullopt, RerankerMarkerTokenIds{q, d}};
  twoQueries.tokenIds.push_back(q);
  EXPECT_EQ(errorOf([&] { model->score(twoQueries, 3); }).errorDescription(),
            "Expected exactly one <|rerank_token|>, found 2.");
  // The ids are unaltered here and pass the query check; with a document count of 2 the call fails
  // on the document marker instead.
  EXPECT_EQ(errorOf([&] {
              model->score(RerankerInput{ids, std::nullopt, RerankerMarkerTokenIds{q, d}}, 2);
            }).errorDescription(),
            "Unable to resolve required special token '<|embed_token|>'.");
  // The input has neither ids nor marker ids, and the empty prompt is what gets reported.
  EXPECT_EQ(errorOf([&] { model->score(RerankerInput{}, 0); }).caseName(), "emptyPrompt");

  // Too many documents is refused without waiting for the lock another holder keeps.
  std::promise<void> holding, release;
  // The async policy forces a thread of its own. A deferred task would not start before
  // holder.get(), and the wait for holding would never end.
  auto holder = std::async(std::launch::async, [&] {
    c->perform([&](ModelContext&) {
      // Signalled from inside perform, so once the test passes its wait the holder is certain to
      // be in there, and it stays until release is set.
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  EXPECT_EQ(
      errorOf([&] {
        listwiseRerankerScores(*c, "q", {"a", "b", "c", "d"}, std::nullopt, 4096, 3, kOptions);
      }).errorDescription(),
      "Reranker received 4 documents, exceeding the limit of 3.");
  // An empty list is answered while the holder is still inside perform, and before the document
  // limit matters, which is 0 here.
  EXPECT_TRUE(listwiseRerankerScores(*c, "q", {}, std::nullopt, 4096, 0, kOptions).empty());
  // Has to come before holder.get(), which waits for the thread; the other way round both would
  // wait for each other.
  release.set_value();
  holder.get();

  // A causal model has no listwise scores.
  auto causal = container("qwen3_yesno");
  auto e = errorOf(
      [&] { listwiseRerankerScores(*causal, "q", {"a"}, std::nullopt, 4096, 8, kOptions); });
  EXPECT_EQ(e.caseName(), "unsupportedModel");
  // Only a fragment of the message is compared, so what comes before it is left open.
  EXPECT_NE(e.errorDescription().find(" does not expose listwise reranker scores."),
            std::string::npos);
}

TEST(RerankModel, ProjectorKeysCosineClippingAndZeroVectors) {
  // The sizes have to agree: 4 heads of 16 make the hidden size of 64. One layer and a vocabulary
  // of 32 keep the model tiny.
  Qwen3Configuration c = Qwen3Configuration::decode(parseJSON(
      R"({"hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 32, "num_attention_heads": 4,
          "num_key_value_heads": 2, "head_dim": 16, "vocab_size": 32, "rms_norm_eps": 1e-6})"));
  JinaRerankerModel model(c);
  WeightMap w;
  for (const char* k :
       {"projector.0.weight", "projector.2.weight", "linear1.weight", "model.norm.weight"})
    w.emplace(k, mlx::core::array(1.0f));
  // Positions 0 and 2 of the projector become linear1 and linear2, while a key of the text model
  // keeps its name. Only names are checked, so scalar arrays do as weights.
  auto renamed = model.sanitize(std::move(w));
  EXPECT_EQ(renamed.count("projector.linear1.weight"), 1u);
  EXPECT_EQ(renamed.count("projector.linear2.weight"), 1u);
  EXPECT_EQ(renamed.count("model.norm.weight"), 1u);
  EXPECT_EQ(model.additionalWeightFiles(), std::vector<std::string>{"projector.safetensors"});
  namespace mx = mlx::core;
  mx::array a({1.0f, 2.0f, 3.0f}), zero({0.0f, 0.0f, 0.0f});
  // Rounding can push the cosine of a vector with itself slightly above 1, which the range check
  // for cosine scores would refuse; hence the separate upper bound on the next line.
  EXPECT_NEAR(jinaCosineSimilarity(a, a).item<float>(), 1.0f, 1e-6f);
  EXPECT_LE(jinaCosineSimilarity(a, a).item<float>(), 1.0f);
  // The zero vector has norm 0, and a plain division would give 0 / 0, a NaN. The result must be
  // exactly 0.
  EXPECT_EQ(jinaCosineSimilarity(a, zero).item<float>(), 0.0f);
  // It is no LoRA-capable text model: adapters, which see a LanguageModel, refuse it.
  LanguageModel& asModel = model;
  EXPECT_FALSE(dynamic_cast<LoRAModel*>(&asModel));
  LoRAConfiguration lora;
  lora.loraParameters = {4, 2.0f, 0.0f, std::nullopt};
  // errorOf only deals in RerankerError, so this one is caught by hand. ADD_FAILURE covers the
  // case where nothing is thrown; an exception of another type leaves the test body and fails it
  // too.
  try {
    LoRAContainer::from(model, lora);
    ADD_FAILURE() << "adapted";
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.caseName(), "incompatibleModelType");
  }
}

}  // namespace
}  // namespace corlith
