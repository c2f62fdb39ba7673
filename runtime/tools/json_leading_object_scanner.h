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

  // The skip of an over-long call that has no end tag, once its first bytes are taken: to the
  // end of the arguments object open at the cut, or of the next object when the cut falls
  // between a call's marker and its object. None when the cut falls in text after the last
  // object; what follows is then read as it comes.
  struct CallSkip {
    bool seeking = false;  // waiting for the next object's "{"
    Tracker tracker;
    static std::optional<CallSkip> after(std::string_view taken, std::string_view marker);
    // Over the bytes after the cut, piece by piece: the offset in `piece` just past the skipped
    // object, when it ends there.
    std::optional<size_t> feed(std::string_view piece);
  };

  char startCharacter = '{';

  std::optional<Split> splitLeadingObject(std::string_view text) const;
  PrefixState evaluatePrefix(std::string_view text) const;
  // From byte offset `from`.
  PrefixState evaluatePrefix(std::string_view text, size_t from) const;
};

}  // namespace corlith
