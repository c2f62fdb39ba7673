// The tokenizer of a model folder: "tokenizer.json" for the text <-> ids mapping plus
// "tokenizer_config.json" for special tokens and the chat template.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_value.h"
#include "platform/tokenizer/hub_tokenizer.h"
#include "platform/tokenizer/tokenizer_config.h"

namespace corlith::tok {

// Renders a chat template source with its variables; the template engine is plugged in here
// so the tokenizer does not depend on it.
using ChatTemplateRenderer =
    std::function<std::string(const std::string& source, const JSONObject& context)>;

class FolderTokenizer {
 public:
  // Throws TokenizerFileError::missingFile without "tokenizer.json", and TokenizerFileError or
  // JSONError for files that do not read.
  static std::shared_ptr<const FolderTokenizer> load(const std::filesystem::path& folder,
                                                     ChatTemplateRenderer renderer);
  FolderTokenizer(std::shared_ptr<const HubTokenizer> tokenizer, TokenizerConfig config,
                  ChatTemplateRenderer renderer);

  std::vector<int> encode(const std::string& text, bool addSpecialTokens) const;
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const;
  std::optional<int> tokenToId(const std::string& token) const {
    return tokenizer_->tokenToId(token);
  }
  std::optional<std::string> idToToken(int id) const { return tokenizer_->idToToken(id); }
  std::optional<std::string> bosToken() const { return config_.bosToken; }
  std::optional<std::string> eosToken() const { return config_.eosToken; }
  std::optional<std::string> unknownToken() const;

  // The variables a chat template receives: messages, tools (null when absent),
  // add_generation_prompt = true, the special tokens of the configuration, then the additional
  // context on top.
  JSONObject chatTemplateContext(const std::vector<JSONObject>& messages,
                                 const std::optional<std::vector<JSONObject>>& tools,
                                 const std::optional<JSONObject>& additionalContext) const;
  // Throws TokenizerFileError::missingChatTemplate when the folder has none; the renderer's
  // own errors pass through.
  std::string renderChatTemplate(const std::vector<JSONObject>& messages,
                                 const std::optional<std::vector<JSONObject>>& tools,
                                 const std::optional<JSONObject>& additionalContext) const;
  // The rendered template encoded without adding special tokens (the template writes them).
  std::vector<int> applyChatTemplate(const std::vector<JSONObject>& messages,
                                     const std::optional<std::vector<JSONObject>>& tools,
                                     const std::optional<JSONObject>& additionalContext) const;

  const TokenizerConfig& config() const { return config_; }
  const HubTokenizer& hubTokenizer() const { return *tokenizer_; }

 private:
  std::shared_ptr<const HubTokenizer> tokenizer_;
  TokenizerConfig config_;
  ChatTemplateRenderer renderer_;
  std::optional<int> bosId_, eosId_;
};

}  // namespace corlith::tok
