// The bridge's TokenizerLoader: reads a model folder's tokenizer files in place.
#pragma once

#include "platform/tokenizer/folder_tokenizer.h"
#include "runtime/loading/tokenizer.h"

namespace corlith::bridge {

// The chat-template engine the bridge renders templates with.
tok::ChatTemplateRenderer defaultChatTemplateRenderer();

class TokenizerFolderLoader final : public TokenizerLoader {
 public:
  // An empty renderer means the default engine; tests inject their own.
  explicit TokenizerFolderLoader(tok::ChatTemplateRenderer renderer = {});
  // Throws the platform tokenizer's errors (TokenizerFileError, JSONError).
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path& directory) const override;

 private:
  tok::ChatTemplateRenderer renderer_;
};

}  // namespace corlith::bridge
