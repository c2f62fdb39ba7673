/*
 * Builds a model's descriptor from the "config.json" in its local folder, reading the file once
 * for both the raw text and the model type.
 */
#include "fm-executor/model_descriptor.h"

#include "platform/io/bounded_file.h"
#include "platform/json/json.h"
#include "runtime/loading/base_configuration.h"

namespace corlith {

std::optional<std::string> folderConfigData(const ModelConfiguration& configuration) {
  const std::filesystem::path* folder = configuration.id.folder();
  if (!folder) return std::nullopt;
  try {
    // The read is capped at a size limit, and any standard exception from it becomes absent data.
    return io::readBoundedFile(*folder / "config.json", io::kMaxTextFileBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ModelDescriptor ModelDescriptor::make(const ModelConfiguration& configuration, std::string modelId,
                                      std::shared_ptr<const Tokenizer> tokenizer) {
  std::optional<std::string> data = folderConfigData(configuration);
  std::string modelType;
  if (data) {
    try {
      modelType = BaseConfiguration::decode(parseJSON5(*data)).modelType;
    } catch (const std::exception&) {
      // Only the type is emptied; the raw text is still passed on.
      modelType.clear();
    }
  }
  return ModelDescriptor(std::move(modelType), std::move(modelId), std::move(data),
                         std::move(tokenizer));
}

}  // namespace corlith
