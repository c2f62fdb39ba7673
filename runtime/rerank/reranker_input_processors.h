// Query and document text to the token sequences reranker models read: the chat prompt of a
// causal yes/no reranker (Qwen3), the sentence pairs of cross-encoders (XLM-RoBERTa, BERT) and
// the one-prompt listwise form (Jina). Each enforces maxInputTokens with the caller's policy,
// cutting a fixed part of its input or failing. Pure functions of their fields and arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"
#include "runtime/rerank/rerank_records.h"

namespace corlith {

class RerankerInputProcessor {
 public:
  virtual ~RerankerInputProcessor() = default;
  virtual RerankerInput encode(const std::string& query, const std::string& document,
                               const Tokenizer& tokenizer, std::optional<int64_t> maxInputTokens,
                               RerankTruncationPolicy truncation) const = 0;
};

class ListwiseRerankerInputProcessor {
 public:
  virtual ~ListwiseRerankerInputProcessor() = default;
  virtual RerankerInput encode(const std::string& query, const std::vector<std::string>& documents,
                               const Tokenizer& tokenizer, std::optional<int64_t> maxInputTokens,
                               RerankTruncationPolicy truncation) const = 0;
};

// The token's id, else the single id its text encodes to; else missingSpecialToken.
int64_t resolveSpecialToken(const std::string& token, const Tokenizer& tokenizer);

struct Qwen3RerankerInputProcessor : RerankerInputProcessor {
  std::string instruction =
      "Given a web search query, retrieve relevant passages that answer the query";
  Qwen3RerankerInputProcessor() = default;
  explicit Qwen3RerankerInputProcessor(std::string instruction)
      : instruction(std::move(instruction)) {}
  RerankerInput encode(const std::string& query, const std::string& document,
                       const Tokenizer& tokenizer, std::optional<int64_t> maxInputTokens,
                       RerankTruncationPolicy truncation) const override;
};

struct XLMRobertaRerankerInputProcessor : RerankerInputProcessor {
  std::string bosToken = "<s>";
  std::string eosToken = "</s>";
  RerankerInput encode(const std::string& query, const std::string& document,
                       const Tokenizer& tokenizer, std::optional<int64_t> maxInputTokens,
                       RerankTruncationPolicy truncation) const override;
};

struct BERTRerankerInputProcessor : RerankerInputProcessor {
  std::string clsToken = "[CLS]";
  std::string sepToken = "[SEP]";
  RerankerInput encode(const std::string& query, const std::string& document,
                       const Tokenizer& tokenizer, std::optional<int64_t> maxInputTokens,
                       RerankTruncationPolicy truncation) const override;
};

struct JinaRerankerInputProcessor : ListwiseRerankerInputProcessor {
  std::optional<std::string> instruction;
  std::string queryEmbedToken = "<|rerank_token|>";
  std::string documentEmbedToken = "<|embed_token|>";
  JinaRerankerInputProcessor(std::optional<std::string> instruction,
                             std::string queryEmbedToken = "<|rerank_token|>",
                             std::string documentEmbedToken = "<|embed_token|>")
      : instruction(std::move(instruction)),
        queryEmbedToken(std::move(queryEmbedToken)),
        documentEmbedToken(std::move(documentEmbedToken)) {}
  RerankerInput encode(const std::string& query, const std::vector<std::string>& documents,
                       const Tokenizer& tokenizer, std::optional<int64_t> maxInputTokens,
                       RerankTruncationPolicy truncation) const override;
  // The prompt of the cleaned query and documents.
  std::string prompt(const std::string& query, const std::vector<std::string>& documents) const;
};

}  // namespace corlith
