/*
 * Combines a tokenizer with the settings of its folder and applies those settings around the
 * tokenizer's own work. load reads both files, and the constructor resolves the BOS and EOS texts
 * to ids that encode uses later. encode starts from the plain ids, lets the post-processor add to
 * them, then corrects both ends by the configuration's flags. The chat path builds a context,
 * renders it to text through the plugged-in renderer and encodes that text without the flag step.
 */
#include "platform/tokenizer/folder_tokenizer.h"

#include <algorithm>

#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

std::shared_ptr<const FolderTokenizer> FolderTokenizer::load(const std::filesystem::path& folder,
                                                             ChatTemplateRenderer renderer) {
  std::filesystem::path file = folder / "tokenizer.json";
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is also reported as
  // a missing file.
  if (!std::filesystem::is_regular_file(file, ec))
    throw TokenizerFileError::missingFile(file.string());
  auto hub = HubTokenizer::fromFile(file);
  return std::make_shared<FolderTokenizer>(std::move(hub), TokenizerConfig::read(folder),
                                           std::move(renderer));
}

FolderTokenizer::FolderTokenizer(std::shared_ptr<const HubTokenizer> tokenizer,
                                 TokenizerConfig config, ChatTemplateRenderer renderer)
    : tokenizer_(std::move(tokenizer)), config_(std::move(config)), renderer_(std::move(renderer)) {
  // Reads the members because the parameters are already moved from. A token the tokenizer does
  // not know leaves its id empty, and encode then skips the flag for it.
  if (config_.bosToken) bosId_ = tokenizer_->tokenToId(*config_.bosToken);
  if (config_.eosToken) eosId_ = tokenizer_->tokenToId(*config_.eosToken);
}

std::vector<int> FolderTokenizer::encode(const std::string& text, bool addSpecialTokens) const {
  std::vector<int> plain = tokenizer_->encode(text, false);
  if (!addSpecialTokens) return plain;
  // Works on a copy so that plain can be searched for in the result. With plain {5, 6} and ids {1,
  // 5, 6, 2}, at becomes 1, prefix {1} and suffix {2}.
  std::vector<int> ids = tokenizer_->addSpecialTokens(plain);
  // The configuration's flags decide about BOS/EOS over what the post-processor did. Its output
  // is prefix + text + suffix; only those parts are looked at, so a text that itself starts with
  // the BOS token still gets one in front.
  size_t at = 0;
  if (plain.empty()) {
    // An empty text gives nothing to search for: a leading BOS counts as prefix and the rest as
    // suffix.
    at = !ids.empty() && bosId_ && ids.front() == *bosId_ ? 1 : 0;
  } else {
    for (size_t k = 0; k + plain.size() <= ids.size(); ++k)
      if (std::equal(plain.begin(), plain.end(), ids.begin() + static_cast<ptrdiff_t>(k))) {
        at = k;
        break;
      }
  }
  std::vector<int> prefix(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(at));
  // The min keeps the start of the suffix within ids when at + plain.size() goes past its end.
  std::vector<int> suffix(
      ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), at + plain.size())), ids.end());
  // An unset flag leaves the post-processor's choice alone; only true or false changes this end.
  if (config_.addBosToken && bosId_) {
    bool has = !prefix.empty() && prefix.front() == *bosId_;
    if (*config_.addBosToken && !has) prefix.insert(prefix.begin(), *bosId_);
    if (!*config_.addBosToken && has) prefix.erase(prefix.begin());
  }
  if (config_.addEosToken && eosId_) {
    bool has = !suffix.empty() && suffix.back() == *eosId_;
    if (*config_.addEosToken && !has) suffix.push_back(*eosId_);
    if (!*config_.addEosToken && has) suffix.pop_back();
  }
  ids = std::move(prefix);
  ids.insert(ids.end(), plain.begin(), plain.end());
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  return ids;
}

std::string FolderTokenizer::decode(const std::vector<int>& ids, bool skipSpecialTokens) const {
  return tokenizer_->decode(ids, skipSpecialTokens);
}

std::optional<std::string> FolderTokenizer::unknownToken() const {
  // The configuration's token wins over the one the model names.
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
    for (const auto& node : *tools) t.emplace_back(node);
    context.set("tools", std::move(t));
  } else {
    // Sets an explicit null so that the key exists in the context even without tools.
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
  // An empty tool list selects the template as if there were no tools, though the context still
  // carries the empty list.
  auto source = config_.selectChatTemplate(tools.has_value() && !tools->empty());
  if (!source) throw TokenizerFileError::missingChatTemplate();
  // An empty renderer is accepted at construction and fails only here, so encoding and decoding
  // work without a template engine.
  if (!renderer_) throw TokenizerFileError::unsupported("chat template without a template engine");
  return renderer_(*source, chatTemplateContext(messages, tools, additionalContext));
}

std::vector<int> FolderTokenizer::applyChatTemplate(
    const std::vector<JSONObject>& messages, const std::optional<std::vector<JSONObject>>& tools,
    const std::optional<JSONObject>& additionalContext) const {
  // Calls the inner tokenizer rather than this class's encode, which keeps the post-processor and
  // the BOS/EOS flags out.
  return tokenizer_->encode(renderChatTemplate(messages, tools, additionalContext), false);
}

}  // namespace corlith::tok
