// The added tokens of a tokenizer file: strings matched in the input before the model runs,
// each becoming its own id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::tok {

struct AddedToken {
  int id = 0;
  std::string content;
  bool special = false;
  bool singleWord = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// A piece of input: either plain text for the model or a matched added token.
struct Segment {
  std::string text;
  std::optional<int> addedId;
  size_t offset = 0;  // where the piece started in the text that was split
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  explicit AddedVocabulary(const JSONValue& addedTokens);

  // Splits `text` by the tokens whose `normalized` flag equals the argument.
  std::vector<Segment> split(std::string_view text, bool normalizedTokens) const;

  const AddedToken* byId(int id) const;
  const AddedToken* byContent(std::string_view content) const;
  bool empty() const { return tokens_.empty(); }

 private:
  struct Trie {
    struct Node {
      std::unordered_map<unsigned char, int> next;
      int token = -1;  // index into tokens_
    };
    std::vector<Node> nodes{Node{}};
  };
  std::vector<AddedToken> tokens_;
  std::unordered_map<int, size_t> byId_;
  std::unordered_map<std::string, size_t> byContent_;
  Trie raw_, normalized_;
};

}  // namespace corlith::tok
