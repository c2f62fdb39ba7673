// Finds a complete JSON object at the start of a text, and judges whether the beginning of a
// text can still become one. Only braces are tracked, outside double-quoted strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlith {

struct JSONLeadingObjectScanner {
  enum class PrefixState { undecided, objectStart, notAnObject };
  struct Split {
    std::string object;    // from its "{" through the closing "}"
    std::string trailing;  // the rest, untrimmed
  };

  // The object search, resumable: fed a text piece by piece from the object's "{", it gives
  // the offset in the current piece just past the "}" that closes the object.
  struct Tracker {
    int depth = 0;
    bool inString = false, escaped = false;
    std::optional<size_t> feed(std::string_view piece);
  };

  // Follows the objects of a text one after another, each from the first "{" after the last
  // one closed, to the first that reaches past byte `cut`: where it ends, or (`end` none) its
  // tracker when the text ends inside it. None when no object reaches past the cut.
  struct Crossing {
    std::optional<size_t> end;
    Tracker open;
  };
  static std::optional<Crossing> objectPast(std::string_view text, size_t cut);

  char startCharacter = '{';

  std::optional<Split> splitLeadingObject(std::string_view text) const;
  PrefixState evaluatePrefix(std::string_view text) const;
  // From byte offset `from`.
  PrefixState evaluatePrefix(std::string_view text, size_t from) const;
};

}  // namespace corlith
