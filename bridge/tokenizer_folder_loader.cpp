/*
 * Loads a model folder's tokenizer and wraps it in a TokenizerBridge, handing it the renderer for
 * chat templates. The default renderer keeps parsed templates, keyed by their full source text.
 */
#include "bridge/tokenizer_folder_loader.h"

#include <map>
#include <mutex>

#include "bridge/tokenizer_bridge.h"
#include "platform/jinja/jinja.h"

namespace corlith::bridge {

tok::ChatTemplateRenderer defaultChatTemplateRenderer() {
  // A folder has one or two templates, rendered on every request: parse each once.
  struct Cache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const jinja::Template>> templates;
  };
  // Copies of the returned function share this cache through the pointer, and it lives until the
  // last copy is gone. Entries are not evicted.
  auto cache = std::make_shared<Cache>();
  return [cache](const std::string& source, const JSONObject& context) -> std::string {
    std::shared_ptr<const jinja::Template> parsed;
    {
      std::lock_guard lock(cache->mutex);
      auto it = cache->templates.find(source);
      if (it != cache->templates.end()) parsed = it->second;
    }
    if (!parsed) {
      // Parsing runs outside the lock, so two threads may parse the same source at once. emplace()
      // then keeps the first entry, and the other thread renders with its own copy.
      parsed = std::make_shared<const jinja::Template>(source);
      std::lock_guard lock(cache->mutex);
      cache->templates.emplace(source, parsed);
    }
    return parsed->render(context);
  };
}

TokenizerFolderLoader::TokenizerFolderLoader(tok::ChatTemplateRenderer renderer)
    : renderer_(renderer ? std::move(renderer) : defaultChatTemplateRenderer()) {}

std::shared_ptr<const Tokenizer> TokenizerFolderLoader::load(
    const std::filesystem::path& directory) const {
  return std::make_shared<TokenizerBridge>(tok::FolderTokenizer::load(directory, renderer_));
}

}  // namespace corlith::bridge
