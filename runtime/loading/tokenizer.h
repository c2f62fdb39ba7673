// The runtime's tokenizer interface. Nothing in the runtime talks to a tokenizer library
// directly; a TokenizerLoader produces one of these from a model folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json_value.h"

namespace corlith {

// A chat-template message or tool definition: a string-keyed object of loosely typed values.
using TemplateMessage = JSONObject;
using ToolSpec = JSONObject;

class TokenizerError : public Error {
 public:
  static TokenizerError missingChatTemplate() { return TokenizerError(); }
  bool operator==(const TokenizerError&) const { return true; }

 private:
  TokenizerError()
      : Error("Tokenizer", "missingChatTemplate", {},
              "This tokenizer does not have a chat template.") {}
};

// Implementations are shareable across threads (all methods const and thread-safe).
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  virtual std::vector<int> encode(const std::string& text, bool addSpecialTokens) const = 0;
  virtual std::string decode(const std::vector<int>& tokenIds, bool skipSpecialTokens) const = 0;
  virtual std::optional<int> convertTokenToId(const std::string& token) const = 0;
  virtual std::optional<std::string> convertIdToToken(int id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  // Renders the chat template and tokenizes the result. Throws
  // TokenizerError::missingChatTemplate() when the model has none; other template failures
  // are the template engine's own errors.
  virtual std::vector<int> applyChatTemplate(
      const std::vector<TemplateMessage>& messages,
      const std::optional<std::vector<ToolSpec>>& tools,
      const std::optional<JSONObject>& additionalContext) const = 0;

  // Built on the requirements above.
  std::optional<int> eosTokenId() const;
  std::optional<int> unknownTokenId() const;
  std::string decode(const std::vector<int>& tokenIds) const { return decode(tokenIds, false); }
  std::vector<int> encode(const std::string& text) const { return encode(text, true); }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>& messages) const {
    return applyChatTemplate(messages, std::nullopt, std::nullopt);
  }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>& messages,
                                     const std::optional<std::vector<ToolSpec>>& tools) const {
    return applyChatTemplate(messages, tools, std::nullopt);
  }
};

class TokenizerLoader {
 public:
  virtual ~TokenizerLoader() = default;
  // Throws the implementation's own error when the folder's tokenizer files are missing or
  // unreadable.
  virtual std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const = 0;
};

// Incremental decoding of generated token ids into text pieces.
class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  virtual void append(int token) = 0;
  virtual std::optional<std::string> next() = 0;
};

}  // namespace corlith
