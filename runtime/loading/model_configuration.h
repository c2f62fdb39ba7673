// How to find one model and how to treat it: where its files are (a hub repository at a
// revision, or a local folder), where its tokenizer is, and the chat and generation settings that
// belong to the model rather than to a request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "platform/error/error.h"
#include "runtime/loading/resolved_model_configuration.h"
#include "runtime/loading/tokenizer_source.h"

namespace corlith {

class ModelConfiguration {
 public:
  class Identifier {
   public:
    struct Hub {
      std::string id;
      std::string revision;
      bool operator==(const Hub&) const = default;
    };
    static Identifier id(std::string id, std::string revision = "main") {
      return Identifier(Hub{std::move(id), std::move(revision)});
    }
    static Identifier directory(std::filesystem::path folder) {
      return Identifier(std::move(folder));
    }
    const Hub* hub() const { return std::get_if<Hub>(&v_); }
    const std::filesystem::path* folder() const { return std::get_if<std::filesystem::path>(&v_); }
    bool operator==(const Identifier&) const = default;

   private:
    template <class T>
    explicit Identifier(T v) : v_(std::move(v)) {}
    std::variant<Hub, std::filesystem::path> v_;
  };

  // The model's or tokenizer's files are still on a hub, not in a local folder.
  class DirectoryError : public Error {
   public:
    static DirectoryError unresolvedModelDirectory(const std::string& hubId);
    static DirectoryError unresolvedTokenizerDirectory(const std::string& hubId);
    // The hub id the error carries.
    const std::string& text() const { return text_; }
    bool operator==(const DirectoryError& o) const {
      return caseName() == o.caseName() && text_ == o.text_;
    }

   private:
    DirectoryError(const char* caseName, std::string text, std::string message);
    std::string text_;
  };

  // A hub configuration (registries pass revision "main") and a local-folder one.
  static ModelConfiguration hub(std::string id, std::string revision = "main",
                                std::optional<TokenizerSource> tokenizerSource = std::nullopt,
                                ModelSettings settings = {});
  static ModelConfiguration directory(std::filesystem::path folder,
                                      std::optional<TokenizerSource> tokenizerSource = std::nullopt,
                                      ModelSettings settings = {});

  Identifier id;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  // Absent: `extraEOSTokens` serve as the stop strings.
  std::optional<std::set<std::string>> stopStrings;
  std::set<int64_t> eosTokenIds;
  // Absent: the loader infers them.
  std::optional<ToolCallFormat> toolCallFormat;
  // Absent: the loader infers them.
  std::optional<ReasoningConfig> reasoningConfig;
  WeightFileSelection weightFileSelection = kAutomaticWeightFileSelection;
  // Absent: the loader uses the model's own generator or the default one.
  std::shared_ptr<const MessageGenerator> messageGenerator;

  // Fixed at construction.
  const std::optional<TokenizerSource>& tokenizerSource() const { return tokenizerSource_; }

  // The hub id alone (no revision), or "parent/folder" for a local folder.
  std::string name() const;
  // Throw DirectoryError while the files are still on a hub.
  std::filesystem::path modelDirectory() const;
  std::filesystem::path tokenizerDirectory() const;
  std::set<std::string> effectiveStopStrings() const {
    return stopStrings.value_or(extraEOSTokens);
  }

  // The configuration with local folders; the folders are taken as given. The name stays this
  // configuration's name (a hub id stays the name once its files are local).
  ResolvedModelConfiguration resolved(std::filesystem::path modelDirectory,
                                      std::filesystem::path tokenizerDirectory) const;

  // Message generators compare by concrete type (`sameMessageGenerator`), the rest by value.
  bool operator==(const ModelConfiguration& other) const;

 private:
  ModelConfiguration(Identifier id, std::optional<TokenizerSource> tokenizerSource,
                     ModelSettings settings);
  std::optional<TokenizerSource> tokenizerSource_;
};

}  // namespace corlith
