// The runtime's Tokenizer over the platform tokenizer of a model folder.
#pragma once

#include <memory>

#include "platform/tokenizer/folder_tokenizer.h"
#include "runtime/loading/tokenizer.h"

namespace corlith::bridge {

class TokenizerBridge final : public Tokenizer {
 public:
  explicit TokenizerBridge(std::shared_ptr<const tok::FolderTokenizer> upstream)
      : upstream_(std::move(upstream)) {}

  std::vector<int> encode(const std::string& text, bool addSpecialTokens) const override;
  std::string decode(const std::vector<int>& tokenIds, bool skipSpecialTokens) const override;
  std::optional<int> convertTokenToId(const std::string& token) const override;
  std::optional<std::string> convertIdToToken(int id) const override;
  std::optional<std::string> bosToken() const override;
  std::optional<std::string> eosToken() const override;
  std::optional<std::string> unknownToken() const override;
  // A folder without a chat template fails with TokenizerError::missingChatTemplate(); the
  // template engine's errors pass through.
  std::vector<int> applyChatTemplate(
      const std::vector<TemplateMessage>& messages,
      const std::optional<std::vector<ToolSpec>>& tools,
      const std::optional<JSONObject>& additionalContext) const override;

  using Tokenizer::applyChatTemplate;
  using Tokenizer::decode;
  using Tokenizer::encode;

  const tok::FolderTokenizer& upstream() const { return *upstream_; }

 private:
  std::shared_ptr<const tok::FolderTokenizer> upstream_;
};

}  // namespace corlith::bridge
