/*
 * Pairs a model's identity with its settings and turns them into local folders or a resolved
 * configuration. The two factories funnel into one private constructor, and the identifier's form,
 * hub or folder, then decides what the accessors do: on a hub id the directory accessors throw,
 * while name() works for both. resolved() skips those accessors and takes its folders from the
 * caller, so it also works for a hub configuration.
 */
#include "runtime/loading/model_configuration.h"

namespace corlith {

// The base class is initialized before text_, so the quoted copy is made while text still holds
// its value; only then is it moved.
ModelConfiguration::DirectoryError::DirectoryError(const char* caseName, std::string text,
                                                   std::string message)
    : Error("ModelConfiguration", caseName, {Error::quoted(text)}, std::move(message)),
      text_(std::move(text)) {}

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedModelDirectory(
    const std::string& hubId) {
  return DirectoryError(
      "unresolvedModelDirectory", hubId,
      "Model configuration '" + hubId + "' has not been resolved to a local directory.");
}

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedTokenizerDirectory(
    const std::string& hubId) {
  return DirectoryError(
      "unresolvedTokenizerDirectory", hubId,
      "Tokenizer source '" + hubId + "' has not been resolved to a local directory.");
}

// weightFileSelection is not among the settings, so it starts at its in-class default and is
// changed by assigning the field afterwards.
ModelConfiguration::ModelConfiguration(Identifier id,
                                       std::optional<TokenizerSource> tokenizerSource,
                                       ModelSettings settings)
    : id(std::move(id)),
      defaultPrompt(std::move(settings.defaultPrompt)),
      extraEOSTokens(std::move(settings.extraEOSTokens)),
      stopStrings(std::move(settings.stopStrings)),
      eosTokenIds(std::move(settings.eosTokenIds)),
      toolCallFormat(settings.toolCallFormat),
      reasoningConfig(std::move(settings.reasoningConfig)),
      messageGenerator(std::move(settings.messageGenerator)),
      tokenizerSource_(std::move(tokenizerSource)) {}

ModelConfiguration ModelConfiguration::hub(std::string id, std::string revision,
                                           std::optional<TokenizerSource> tokenizerSource,
                                           ModelSettings settings) {
  return ModelConfiguration(Identifier::id(std::move(id), std::move(revision)),
                            std::move(tokenizerSource), std::move(settings));
}

ModelConfiguration ModelConfiguration::directory(std::filesystem::path folder,
                                                 std::optional<TokenizerSource> tokenizerSource,
                                                 ModelSettings settings) {
  return ModelConfiguration(Identifier::directory(std::move(folder)), std::move(tokenizerSource),
                            std::move(settings));
}

std::string ModelConfiguration::name() const {
  if (const auto* h = id.hub()) return h->id;
  return directoryModelName(*id.folder());
}

std::filesystem::path ModelConfiguration::modelDirectory() const {
  if (const auto* h = id.hub()) throw DirectoryError::unresolvedModelDirectory(h->id);
  return *id.folder();
}

std::filesystem::path ModelConfiguration::tokenizerDirectory() const {
  // Without a tokenizer source the model's folder serves. A hub model then throws the unresolved
  // model error here, not the tokenizer one.
  if (!tokenizerSource_) return modelDirectory();
  if (const auto* h = tokenizerSource_->hub())
    throw DirectoryError::unresolvedTokenizerDirectory(h->id);
  return *tokenizerSource_->folder();
}

ResolvedModelConfiguration ModelConfiguration::resolved(
    std::filesystem::path modelDirectory, std::filesystem::path tokenizerDirectory) const {
  // Values are matched by position, so their order must follow the fields of ModelSettings. The
  // stop strings are settled here: absent ones become a copy of extraEOSTokens, while a set that
  // is present but empty stays empty.
  ModelSettings settings{defaultPrompt,  extraEOSTokens,  effectiveStopStrings(), eosTokenIds,
                         toolCallFormat, reasoningConfig, messageGenerator};
  return ResolvedModelConfiguration(std::move(modelDirectory), std::move(tokenizerDirectory),
                                    name(), std::move(settings), weightFileSelection);
}

bool ModelConfiguration::operator==(const ModelConfiguration& o) const {
  // Compares stopStrings as stored, not their effective value: absent stop strings differ from a
  // set equal to extraEOSTokens, though both resolve alike.
  return id == o.id && tokenizerSource_ == o.tokenizerSource_ && defaultPrompt == o.defaultPrompt &&
         extraEOSTokens == o.extraEOSTokens && stopStrings == o.stopStrings &&
         eosTokenIds == o.eosTokenIds && toolCallFormat == o.toolCallFormat &&
         reasoningConfig == o.reasoningConfig && weightFileSelection == o.weightFileSelection &&
         sameMessageGenerator(messageGenerator, o.messageGenerator);
}

}  // namespace corlith
