/*
 * Turns query and document text into model token ids in three layouts. The chat form tokenizes a
 * fixed prefix, a variable middle and a fixed suffix apart, and cuts the middle alone. The two
 * cross-encoder forms resolve their special tokens and share encodePair, which trims whichever
 * text is longer. The listwise form puts every document into one prompt, searches for the longest
 * common cut that fits, and then checks that its marker tokens survived. No state is kept between
 * calls, and failures leave as RerankerError.
 */
#include "runtime/rerank/reranker_input_processors.h"

#include <algorithm>

#include "platform/unicode/unicode.h"
#include "runtime/rerank/reranker_error.h"

namespace corlith {

namespace {

std::vector<int64_t> tokens(const Tokenizer& tokenizer, const std::string& text) {
  std::vector<int> ids = tokenizer.encode(text, false);
  return std::vector<int64_t>(ids.begin(), ids.end());
}

void append(std::vector<int64_t>& out, const std::vector<int64_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// The search restarts from the beginning after every erase, so an occurrence formed by joining the
// two sides is removed as well: taking "ab" out of "aabb" first leaves "ab" and then nothing.
std::string removeAll(std::string text, const std::string& what) {
  // An empty pattern is found at position 0 forever and erasing it changes nothing, so without
  // this return the loop would not end.
  if (what.empty()) return text;
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
  return text;
}

}  // namespace

int64_t resolveSpecialToken(const std::string& token, const Tokenizer& tokenizer) {
  if (auto id = tokenizer.convertTokenToId(token)) return *id;
  std::vector<int> ids = tokenizer.encode(token, false);
  // A special token must fill exactly one position in the sequence, so text that splits into
  // several ids is refused just like text that gives none.
  if (ids.size() == 1) return ids[0];
  throw RerankerError::missingSpecialToken(token);
}

// The three parts are tokenized separately so that truncation can count and cut the middle while
// the chat framing around it, including the assistant opening the model answers after, stays
// complete.
RerankerInput Qwen3RerankerInputProcessor::encode(const std::string& query,
                                                  const std::string& document,
                                                  const Tokenizer& tokenizer,
                                                  std::optional<int64_t> maxInputTokens,
                                                  RerankTruncationPolicy truncation) const {
  auto prefix = tokens(tokenizer,
                       "<|im_start|>system\nJudge whether the Document meets the requirements "
                       "based on the Query and the "
                       "Instruct provided. Note that the answer can only be \"yes\" or "
                       "\"no\".<|im_end|>\n<|im_start|>user\n");
  // The document stands last, so cutting from the end removes document tokens first; a very small
  // budget goes on to eat into the query and then the instruction.
  auto middle = tokens(tokenizer, "<Instruct>: " + instruction + "\n<Query>: " + query +
                                      "\n<Document>: " + document);
  auto suffix = tokens(tokenizer, "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  int64_t templateCount = static_cast<int64_t>(prefix.size() + suffix.size());
  int64_t total = templateCount + static_cast<int64_t>(middle.size());
  if (maxInputTokens && total > *maxInputTokens) {
    // The policy is looked at before the budget, so under the error policy even a limit smaller
    // than the template is reported as inputTooLong.
    if (truncation == RerankTruncationPolicy::error)
      throw RerankerError::inputTooLong(total, *maxInputTokens);
    int64_t budget = *maxInputTokens - templateCount;
    // At least one middle token must fit. With a template of 50, a limit of 50 is refused, while a
    // limit of 60 cuts a middle of 30 down to 10.
    if (budget <= 0) throw RerankerError::tokenLimitTooSmall(*maxInputTokens, templateCount);
    middle.resize(
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(middle.size()), budget)));
  }
  RerankerInput out;
  out.tokenIds = prefix;
  append(out.tokenIds, middle);
  append(out.tokenIds, suffix);
  return out;
}

namespace {

// The sentence-pair form both cross-encoders share.
RerankerInput encodePair(const std::string& query, const std::string& document,
                         const Tokenizer& tokenizer, std::optional<int64_t> maxInputTokens,
                         RerankTruncationPolicy truncation, int64_t first, int64_t last,
                         int separators, bool segmentTypes) {
  // Counts the ids that are not text: the opening one, the closing one and the separators between
  // the texts. That makes 3 for BERT and 4 for XLM-RoBERTa.
  const int64_t s = 2 + separators;
  auto q = tokens(tokenizer, query);
  auto d = tokens(tokenizer, document);
  if (maxInputTokens) {
    int64_t budget = *maxInputTokens - s;
    // Checked whatever the text length or policy, unlike the chat form, which looks at its budget
    // only when the input is too long.
    if (budget < 1) throw RerankerError::tokenLimitTooSmall(*maxInputTokens, s);
    int64_t length = static_cast<int64_t>(q.size() + d.size());
    if (length > budget) {
      if (truncation == RerankTruncationPolicy::error)
        throw RerankerError::inputTooLong(length + s, *maxInputTokens);
      // Longest side first; on equal lengths the document.
      for (int64_t k = length - budget; k > 0; --k) {
        // Tokens go one at a time, so the longer text shrinks to the other's length before both
        // give way. With 3 query and 6 document tokens and a budget of 5, four removals all fall
        // on the document and leave 3 and 2. The query cannot be empty in the else branch: it is
        // either longer than the document or holds all the remaining tokens, which still exceed a
        // budget of at least 1.
        if (!d.empty() && d.size() >= q.size())
          d.pop_back();
        else
          q.pop_back();
      }
    }
  }
  RerankerInput out;
  out.tokenIds.push_back(first);
  append(out.tokenIds, q);
  for (int k = 0; k < separators; ++k) out.tokenIds.push_back(last);
  append(out.tokenIds, d);
  out.tokenIds.push_back(last);
  // Segment 0 covers the opening id, the query and the separators; segment 1 covers the document
  // and its closing id. With 2 query tokens, 3 document tokens and one separator, the types are
  // four zeros and then four ones. Without segmentTypes the vector is still set, filled with
  // zeros.
  std::vector<int64_t> types(out.tokenIds.size(), 0);
  if (segmentTypes)
    std::fill(
        types.begin() + static_cast<ptrdiff_t>(q.size() + 1 + static_cast<size_t>(separators)),
        types.end(), 1);
  out.tokenTypeIds = std::move(types);
  return out;
}

}  // namespace

RerankerInput XLMRobertaRerankerInputProcessor::encode(const std::string& query,
                                                       const std::string& document,
                                                       const Tokenizer& tokenizer,
                                                       std::optional<int64_t> maxInputTokens,
                                                       RerankTruncationPolicy truncation) const {
  int64_t bos = resolveSpecialToken(bosToken, tokenizer);
  int64_t eos = resolveSpecialToken(eosToken, tokenizer);
  // Two end tokens stand between the texts, and the types stay 0 because this form does not tell
  // the segments apart.
  return encodePair(query, document, tokenizer, maxInputTokens, truncation, bos, eos, 2, false);
}

RerankerInput BERTRerankerInputProcessor::encode(const std::string& query,
                                                 const std::string& document,
                                                 const Tokenizer& tokenizer,
                                                 std::optional<int64_t> maxInputTokens,
                                                 RerankTruncationPolicy truncation) const {
  int64_t cls = resolveSpecialToken(clsToken, tokenizer);
  int64_t sep = resolveSpecialToken(sepToken, tokenizer);
  return encodePair(query, document, tokenizer, maxInputTokens, truncation, cls, sep, 1, true);
}

// The query appears twice, but its marker follows only the second one, after the passages. Each
// passage ends with one document marker, and encode relies on that count. Passage ids start at 0
// and follow the input order.
std::string JinaRerankerInputProcessor::prompt(const std::string& query,
                                               const std::vector<std::string>& documents) const {
  std::string p =
      "<|im_start|>system\nYou are a search relevance expert who can determine a ranking of the "
      "passages based on how "
      "relevant they are to the query. If the query is a question, how relevant a passage is "
      "depends on how well it "
      "answers the question. If not, try to analyze the intent of the query and assess how well "
      "each passage satisfies "
      "the intent. If an instruction is provided, you should follow the instruction when "
      "determining the ranking."
      "<|im_end|>\n<|im_start|>user\nI will provide you with ";
  p += std::to_string(documents.size());
  p += " passages, each indicated by a numerical identifier. Rank the passages based on their "
       "relevance to query: ";
  p += query + "\n";
  if (instruction) p += "<instruct>\n" + *instruction + "\n</instruct>\n";
  for (size_t i = 0; i < documents.size(); ++i) {
    if (i) p += "\n";
    p += "<passage id=\"" + std::to_string(i) + "\">\n" + documents[i] + documentEmbedToken +
         "\n</passage>";
  }
  p += "\n<query>\n" + query + queryEmbedToken +
       "\n</query><|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return p;
}

// Markers are resolved before any prompt is built, so a tokenizer that lacks them fails early.
// Length is judged on the tokenized complete prompt, since the cost of a document is known only in
// place.
RerankerInput JinaRerankerInputProcessor::encode(const std::string& query,
                                                 const std::vector<std::string>& documents,
                                                 const Tokenizer& tokenizer,
                                                 std::optional<int64_t> maxInputTokens,
                                                 RerankTruncationPolicy truncation) const {
  int64_t queryMarker = resolveSpecialToken(queryEmbedToken, tokenizer);
  int64_t documentMarker = resolveSpecialToken(documentEmbedToken, tokenizer);
  // Marker text inside the caller's strings would become extra marker ids, which could be confused
  // with the ones the prompt places itself.
  auto clean = [&](const std::string& t) {
    return removeAll(removeAll(t, queryEmbedToken), documentEmbedToken);
  };
  std::string q = clean(query);
  std::vector<std::string> docs;
  for (const auto& d : documents) docs.push_back(clean(d));
  auto ids = tokens(tokenizer, prompt(q, docs));
  if (maxInputTokens && static_cast<int64_t>(ids.size()) > *maxInputTokens) {
    if (truncation == RerankTruncationPolicy::error)
      throw RerankerError::inputTooLong(static_cast<int64_t>(ids.size()), *maxInputTokens);
    // Every document cut to one common length in user-perceived characters; the query whole.
    auto best = tokens(tokenizer, prompt(q, std::vector<std::string>(docs.size())));
    // The prompt with empty documents is the smallest the search can produce, so if it does not
    // fit, no cut will. Otherwise it is the first value of best, which from here on holds a prompt
    // that fits.
    if (static_cast<int64_t>(best.size()) > *maxInputTokens)
      throw RerankerError::tokenLimitTooSmall(*maxInputTokens, static_cast<int64_t>(best.size()));
    int64_t low = 0, high = 0;
    for (const auto& d : docs)
      high = std::max<int64_t>(high, static_cast<int64_t>(unicode::graphemeCount(d)));
    // Binary search on the common length, taking longer cuts to need no fewer tokens. If the
    // longest document has 100 characters and cuts up to 30 fit, it tries 50, 24, 37, 30, 33 and
    // 31 and keeps the prompt for 30. Each candidate is tokenized and measured, so the kept one is
    // known to fit.
    while (low <= high) {
      int64_t mid = low + (high - low) / 2;
      std::vector<std::string> cut;
      for (const auto& d : docs)
        cut.push_back(unicode::graphemePrefix(d, static_cast<size_t>(mid)));
      auto candidate = tokens(tokenizer, prompt(q, cut));
      if (static_cast<int64_t>(candidate.size()) > *maxInputTokens) {
        high = mid - 1;
      } else {
        best = std::move(candidate);
        low = mid + 1;
      }
    }
    ids = std::move(best);
  }
  // A marker that resolves on its own can still be split or merged by the tokenizer within the
  // full prompt. The query marker must be present, and the document marker must occur exactly once
  // per document.
  if (std::find(ids.begin(), ids.end(), queryMarker) == ids.end())
    throw RerankerError::truncatedRequiredToken(queryEmbedToken);
  if (std::count(ids.begin(), ids.end(), documentMarker) !=
      static_cast<ptrdiff_t>(documents.size()))
    throw RerankerError::truncatedRequiredToken(documentEmbedToken);
  RerankerInput out;
  out.tokenIds = std::move(ids);
  out.markerTokenIds = RerankerMarkerTokenIds{queryMarker, documentMarker};
  return out;
}

}  // namespace corlith
