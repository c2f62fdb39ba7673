// What a model folder's "tokenizer_config.json" (and "chat_template.jinja") say about special
// tokens, BOS/EOS insertion and the chat template.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::tok {

struct TokenizerConfig {
  std::optional<std::string> bosToken, eosToken, unkToken, padToken;
  // Every "*_token" string and "additional_special_tokens", as a chat template sees them.
  JSONObject specialTokens;
  std::optional<bool> addBosToken, addEosToken;
  // "chat_template" as one string, or as a list of named templates.
  std::optional<std::string> chatTemplate;
  std::vector<std::pair<std::string, std::string>> namedChatTemplates;
  // The text of "chat_template.jinja" beside the configuration.
  std::optional<std::string> chatTemplateFile;

  // From a parsed configuration object (null: an empty configuration).
  static TokenizerConfig fromJSON(const JSONValue& config);
  // Reads the folder's files ("special_tokens_map.json" fills special tokens the
  // configuration leaves out); a missing configuration file gives an empty one, a malformed
  // one throws.
  static TokenizerConfig read(const std::filesystem::path& folder);

  // The template to render: the template file, which replaces whatever the configuration
  // holds (as transformers loads a folder), else the configuration's own template (of a list,
  // "tool_use" when tools are given and it exists, else "default"); absent when none.
  std::optional<std::string> selectChatTemplate(bool withTools) const;
};

}  // namespace corlith::tok
