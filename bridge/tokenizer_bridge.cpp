/*
 * Adapts a shared, read-only folder tokenizer to the runtime's Tokenizer interface by passing
 * calls straight on. Only applyChatTemplate() adds behaviour: it translates one platform error
 * into the runtime's own type.
 */
#include "bridge/tokenizer_bridge.h"

#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::bridge {

// Like the other methods here, this uses upstream_ without a null test, so the constructor must be
// given a real tokenizer.
std::vector<int> TokenizerBridge::encode(const std::string& text, bool addSpecialTokens) const {
  return upstream_->encode(text, addSpecialTokens);
}
std::string TokenizerBridge::decode(const std::vector<int>& tokenIds,
                                    bool skipSpecialTokens) const {
  return upstream_->decode(tokenIds, skipSpecialTokens);
}
std::optional<int> TokenizerBridge::convertTokenToId(const std::string& token) const {
  return upstream_->tokenToId(token);
}
std::optional<std::string> TokenizerBridge::convertIdToToken(int id) const {
  return upstream_->idToToken(id);
}
std::optional<std::string> TokenizerBridge::bosToken() const { return upstream_->bosToken(); }
std::optional<std::string> TokenizerBridge::eosToken() const { return upstream_->eosToken(); }
std::optional<std::string> TokenizerBridge::unknownToken() const {
  return upstream_->unknownToken();
}

std::vector<int> TokenizerBridge::applyChatTemplate(
    const std::vector<TemplateMessage>& messages, const std::optional<std::vector<ToolSpec>>& tools,
    const std::optional<JSONObject>& additionalContext) const {
  try {
    return upstream_->applyChatTemplate(messages, tools, additionalContext);
  } catch (const tok::TokenizerFileError& e) {
    // The match is on the text of the case name, so renaming that case in the platform tokenizer
    // would let the error through untranslated. The bare throw passes other errors on as the
    // original object, keeping their dynamic type.
    if (e.caseName() == "missingChatTemplate") throw TokenizerError::missingChatTemplate();
    throw;
  }
}

}  // namespace corlith::bridge
