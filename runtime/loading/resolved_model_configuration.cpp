/*
 * Builds a configuration for local folders and compares two of them. One constructor takes its
 * fields from a ModelSettings; the other names a bare folder through directoryModelName and leaves
 * the settings at their defaults. Equality goes field by field and hands the message generators to
 * sameMessageGenerator.
 */
#include "runtime/loading/resolved_model_configuration.h"

#include <typeinfo>

#include "runtime/loading/message_generator.h"

namespace corlith {

std::string directoryModelName(const std::filesystem::path& folder) {
  // "/models/org/name/" names the same folder as "/models/org/name".
  std::filesystem::path p = folder.lexically_normal();
  // A trailing slash leaves an empty last component; without this step "/models/org/name/" would
  // give "name/" instead of "org/name".
  if (p.filename().empty()) p = p.parent_path();
  return p.parent_path().filename().string() + "/" + p.filename().string();
}

// Members initialise in declaration order, so stopStrings falls back to the extraEOSTokens member,
// already filled, and not to the moved-from setting. Declaring stopStrings before it would read an
// unbuilt set. A present but empty stopStrings stays empty.
ResolvedModelConfiguration::ResolvedModelConfiguration(std::filesystem::path modelDirectory,
                                                       std::filesystem::path tokenizerDirectory,
                                                       std::string name, ModelSettings settings,
                                                       WeightFileSelection weightFileSelection)
    : modelDirectory(std::move(modelDirectory)),
      tokenizerDirectory(std::move(tokenizerDirectory)),
      name(std::move(name)),
      defaultPrompt(std::move(settings.defaultPrompt)),
      extraEOSTokens(std::move(settings.extraEOSTokens)),
      stopStrings(settings.stopStrings.value_or(extraEOSTokens)),
      eosTokenIds(std::move(settings.eosTokenIds)),
      toolCallFormat(settings.toolCallFormat),
      reasoningConfig(std::move(settings.reasoningConfig)),
      messageGenerator(std::move(settings.messageGenerator)),
      weightFileSelection(weightFileSelection) {}

ResolvedModelConfiguration::ResolvedModelConfiguration(const std::filesystem::path& directory)
    : modelDirectory(directory),
      tokenizerDirectory(directory),
      name(directoryModelName(directory)) {}

bool sameMessageGenerator(const std::shared_ptr<const MessageGenerator>& a,
                          const std::shared_ptr<const MessageGenerator>& b) {
  if (!a || !b) return !a && !b;
  // typeid needs the objects themselves: on the shared_ptrs it would compare pointer types, equal
  // for any two generators.
  const MessageGenerator &first = *a, &second = *b;
  return typeid(first) == typeid(second);
}

bool ResolvedModelConfiguration::operator==(const ResolvedModelConfiguration& o) const {
  return modelDirectory == o.modelDirectory && tokenizerDirectory == o.tokenizerDirectory &&
         name == o.name && defaultPrompt == o.defaultPrompt && extraEOSTokens == o.extraEOSTokens &&
         stopStrings == o.stopStrings && eosTokenIds == o.eosTokenIds &&
         toolCallFormat == o.toolCallFormat && reasoningConfig == o.reasoningConfig &&
         sameMessageGenerator(messageGenerator, o.messageGenerator) &&
         weightFileSelection == o.weightFileSelection;
}

}  // namespace corlith
