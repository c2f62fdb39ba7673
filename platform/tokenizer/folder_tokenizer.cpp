#include "platform/tokenizer/folder_tokenizer.h"

#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

std::shared_ptr<const FolderTokenizer> FolderTokenizer::load(const std::filesystem::path& folder,
                                                             ChatTemplateRenderer renderer) {
  std::filesystem::path file = folder / "tokenizer.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw TokenizerFileError::missingFile(file.string());
  auto hub = HubTokenizer::fromFile(file);
  return std::make_shared<FolderTokenizer>(std::move(hub), TokenizerConfig::read(folder),
                                           std::move(renderer));
}

FolderTokenizer::FolderTokenizer(std::shared_ptr<const HubTokenizer> tokenizer,
                                 TokenizerConfig config, ChatTemplateRenderer renderer)
    : tokenizer_(std::move(tokenizer)), config_(std::move(config)), renderer_(std::move(renderer)) {
  if (config_.bosToken) bosId_ = tokenizer_->tokenToId(*config_.bosToken);
  if (config_.eosToken) eosId_ = tokenizer_->tokenToId(*config_.eosToken);
}

std::vector<int> FolderTokenizer::encode(const std::string& text, bool addSpecialTokens) const {
  std::vector<int> ids = tokenizer_->encode(text, addSpecialTokens);
  if (!addSpecialTokens) return ids;
  // The configuration's flags decide about BOS/EOS over what the post-processor did.
  if (config_.addBosToken && bosId_) {
    bool has = !ids.empty() && ids.front() == *bosId_;
    std::vector<int> plain = tokenizer_->encode(text, false);
    bool added = has && (plain.empty() || plain.front() != *bosId_);
    if (*config_.addBosToken && !has) ids.insert(ids.begin(), *bosId_);
    if (!*config_.addBosToken && added) ids.erase(ids.begin());
  }
  if (config_.addEosToken && eosId_) {
    bool has = !ids.empty() && ids.back() == *eosId_;
    std::vector<int> plain = tokenizer_->encode(text, false);
    bool added = has && (plain.empty() || plain.back() != *eosId_);
    if (*config_.addEosToken && !has) ids.push_back(*eosId_);
    if (!*config_.addEosToken && added) ids.pop_back();
  }
  return ids;
}

std::string FolderTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
  return tokenizer_->decode(ids, skipSpecialTokens);
}

std::optional<std::string> FolderTokenizer::unknownToken() const {
  if (config_.unkToken) return config_.unkToken;
  return tokenizer_->unknownToken();
}

JSONObject FolderTokenizer::chatTemplateContext(
    const std::vector<JSONObject>& messages, const std::optional<std::vector<JSONObject>>& tools,
    const std::optional<JSONObject>& additionalContext) const {
  JSONObject context;
  JSONArray list;
  for (const auto& m : messages) list.emplace_back(m);
  context.set("messages", std::move(list));
  if (tools) {
    JSONArray t;
    for (const auto& spec : *tools) t.emplace_back(spec);
    context.set("tools", std::move(t));
  } else {
    context.set("tools", JSONValue());
  }
  context.set("add_generation_prompt", true);
  for (const auto& [key, value] : config_.specialTokens) context.set(key, value);
  if (additionalContext)
    for (const auto& [key, value] : *additionalContext) context.set(key, value);
  return context;
}

std::string FolderTokenizer::renderChatTemplate(
    const std::vector<JSONObject>& messages, const std::optional<std::vector<JSONObject>>& tools,
    const std::optional<JSONObject>& additionalContext) const {
  auto source = config_.selectChatTemplate(tools.has_value() && !tools->empty());
  if (!source) throw TokenizerFileError::missingChatTemplate();
  if (!renderer_) throw TokenizerFileError::unsupported("chat template without a template engine");
  return renderer_(*source, chatTemplateContext(messages, tools, additionalContext));
}

std::vector<int> FolderTokenizer::applyChatTemplate(
    const std::vector<JSONObject>& messages, const std::optional<std::vector<JSONObject>>& tools,
    const std::optional<JSONObject>& additionalContext) const {
  return tokenizer_->encode(renderChatTemplate(messages, tools, additionalContext), false);
}

}  // namespace corlith::tok
