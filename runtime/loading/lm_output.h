// What a forward call gives: logits and an optional state handed from one call to the next.
#pragma once

#include <mlx/array.h>

#include <any>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/error/error.h"
#include "runtime/loading/lm_input.h"

namespace corlith {

struct LMOutput {
  // Names a state value of type T. Owners define their keys as constants.
  template <class T>
  struct Key {
    std::string id;
    explicit Key(std::string id) : id(std::move(id)) {}
  };

  class SerializationError : public Error {
   public:
    static SerializationError unsupportedValue(const std::string& key, const std::string& type);

   private:
    using Error::Error;
  };

  // A typed key-value map of extra tensors and values.
  struct State {
    std::unordered_map<std::string, std::any> contents;

    State() = default;
    // Each array becomes an entry under its name.
    explicit State(const std::unordered_map<std::string, mlx::core::array>& serializedArrays);

    // The entry under the key's id when present and of type T.
    template <class T>
    std::optional<T> get(const Key<T>& key) const {
      auto it = contents.find(key.id);
      if (it == contents.end()) return std::nullopt;
      if (auto* v = std::any_cast<T>(&it->second)) return *v;
      return std::nullopt;
    }
    // Stores the value; absent removes the entry.
    template <class T>
    void set(const Key<T>& key, std::optional<T> value) {
      if (value)
        contents.insert_or_assign(key.id, std::any(std::move(*value)));
      else
        contents.erase(key.id);
    }

    // Every entry must hold an array; otherwise SerializationError::unsupportedValue naming
    // the first other entry met.
    std::unordered_map<std::string, mlx::core::array> serializedArrays() const;
  };

  mlx::core::array logits;
  std::optional<State> state;

  explicit LMOutput(mlx::core::array logits, std::optional<State> state = std::nullopt)
      : logits(std::move(logits)), state(std::move(state)) {}
};

// What prompt preparation hands back: the unprocessed tail of the prompt, or the logits of the
// whole prompt.
class PrepareResult {
 public:
  static PrepareResult tokens(LMInput::Text text) { return PrepareResult(std::move(text)); }
  static PrepareResult logits(LMOutput output) { return PrepareResult(std::move(output)); }

  bool isTokens() const { return std::holds_alternative<LMInput::Text>(value_); }
  bool isLogits() const { return std::holds_alternative<LMOutput>(value_); }
  const LMInput::Text& tokens() const { return std::get<LMInput::Text>(value_); }
  const LMOutput& logits() const { return std::get<LMOutput>(value_); }

 private:
  explicit PrepareResult(std::variant<LMInput::Text, LMOutput> v) : value_(std::move(v)) {}
  std::variant<LMInput::Text, LMOutput> value_;
};

}  // namespace corlith
