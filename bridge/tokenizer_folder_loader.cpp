#include "bridge/tokenizer_folder_loader.h"

#include "bridge/tokenizer_bridge.h"
#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::bridge {

tok::ChatTemplateRenderer defaultChatTemplateRenderer() {
  // Replaced by the Jinja engine (jinja::Template(source).render(context)) once it is linked.
  return [](const std::string&, const JSONObject&) -> std::string {
    throw tok::TokenizerFileError::unsupported("chat template engine not available");
  };
}

TokenizerFolderLoader::TokenizerFolderLoader(tok::ChatTemplateRenderer renderer)
    : renderer_(renderer ? std::move(renderer) : defaultChatTemplateRenderer()) {}

std::shared_ptr<const Tokenizer> TokenizerFolderLoader::load(const std::filesystem::path& directory) const {
  return std::make_shared<TokenizerBridge>(tok::FolderTokenizer::load(directory, renderer_));
}

}  // namespace corlith::bridge
