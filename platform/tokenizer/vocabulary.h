// A token string <-> id table shared by the tokenizer models.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::tok {

// The is_transparent tag, with equal_to<> in the map, lets id look up a string_view without
// building a std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Vocabulary {
 public:
  Vocabulary() = default;
  // From an object of token -> id.
  static Vocabulary fromObject(const JSONValue& vocab);
  void add(std::string token, int id);

  std::optional<int> id(std::string_view token) const {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  // The pointer leads into tokens_, so a later add that grows the vector invalidates it.
  const std::string* token(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= tokens_.size() || !present_[id]) return nullptr;
    return &tokens_[id];
  }
  // Counts distinct tokens, not the id range: a single token at id 9 gives 1.
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> ids_;
  std::vector<std::string> tokens_;
  // Same length as tokens_; tells a gap in the ids from a token whose text is empty.
  std::vector<bool> present_;
};

}  // namespace corlith::tok
