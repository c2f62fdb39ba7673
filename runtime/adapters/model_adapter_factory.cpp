/*
 * Turns a model configuration into an adapter: it finds or downloads the folder, reads the kind
 * from the adapter configuration and lets the registered creator for that kind build the adapter.
 * The registry's map is shared between threads, so it is touched only under the mutex, while
 * creators run outside it.
 */
#include "runtime/adapters/model_adapter_factory.h"

#include "platform/json/json.h"
#include "runtime/adapters/adapter_files.h"
#include "runtime/adapters/lora_container.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

namespace {
// Decodes the kind alone; whatever else the file holds is left to the creator, which gets the
// folder and not this record.
struct ModelAdapterBaseConfiguration {
  std::string fineTuneType;
  static auto codingFields() {
    return std::make_tuple(
        requiredField("fine_tune_type", &ModelAdapterBaseConfiguration::fineTuneType));
  }
};

std::shared_ptr<ModelAdapter> makeLoRAContainer(const std::filesystem::path& directory) {
  return std::make_shared<LoRAContainer>(LoRAContainer::from(directory));
}
}  // namespace

void ModelAdapterTypeRegistry::registerAdapterType(const std::string& type, Creator creator) {
  std::lock_guard lock(mutex_);
  creators_.insert_or_assign(type, std::move(creator));
}

std::shared_ptr<ModelAdapter> ModelAdapterTypeRegistry::createAdapter(
    const std::filesystem::path& directory, const std::string& adapterType) const {
  // The creator is copied out because mutex_ is not recursive: calling it under the lock would
  // deadlock as soon as it used the registry. The copy also stays valid if another thread replaces
  // the entry meanwhile.
  Creator creator;
  {
    std::lock_guard lock(mutex_);
    auto it = creators_.find(adapterType);
    if (it == creators_.end()) throw ModelAdapterError::unsupportedAdapterType(adapterType);
    creator = it->second;
  }
  return creator(directory);
}

ModelAdapterFactory& ModelAdapterFactory::shared() {
  static ModelAdapterFactory factory(std::make_shared<ModelAdapterTypeRegistry>(
      std::map<std::string, ModelAdapterTypeRegistry::Creator>{{"lora", makeLoRAContainer},
                                                               {"dora", makeLoRAContainer}}));
  return factory;
}

std::shared_ptr<ModelAdapter> ModelAdapterFactory::load(
    Downloader& downloader, const ModelConfiguration& configuration, bool useLatest,
    const Downloader::ProgressHandler& progressHandler) const {
  std::filesystem::path directory;
  if (const auto* folder = configuration.id.folder())
    directory = *folder;
  else
    directory =
        downloader.download(configuration.id.hub()->id, configuration.id.hub()->revision,
                            {"*.safetensors", "*.json", "*.jinja"}, useLatest, progressHandler);
  // The kind is known only once the files are on disk, so an unsupported adapter from a hub is
  // refused after its download.
  auto text = readWholeFile(directory / kAdapterConfigurationFile);
  auto base = decodeRecord<ModelAdapterBaseConfiguration>(parseJSON(text));
  return registry_->createAdapter(directory, base.fineTuneType);
}

}  // namespace corlith
