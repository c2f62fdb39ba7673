// Where a model's tokenizer files come from when they are not among the model's own files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace corlith {

class TokenizerSource {
 public:
  struct Hub {
    std::string id;
    std::optional<std::string> revision;  // absent: the downloader chooses
    bool operator==(const Hub&) const = default;
  };

  static TokenizerSource id(std::string id, std::optional<std::string> revision = std::nullopt) {
    return TokenizerSource(Hub{std::move(id), std::move(revision)});
  }
  static TokenizerSource directory(std::filesystem::path folder) {
    return TokenizerSource(std::move(folder));
  }

  bool isDirectory() const { return std::holds_alternative<std::filesystem::path>(v_); }
  // The hub case, or nullptr.
  const Hub* hub() const { return std::get_if<Hub>(&v_); }
  // The folder case, or nullptr.
  const std::filesystem::path* folder() const { return std::get_if<std::filesystem::path>(&v_); }

  // Same case; for hub ids the same id and revision (absent equals only absent).
  bool operator==(const TokenizerSource&) const = default;

 private:
  template <class T>
  explicit TokenizerSource(T v) : v_(std::move(v)) {}
  std::variant<Hub, std::filesystem::path> v_;
};

}  // namespace corlith
