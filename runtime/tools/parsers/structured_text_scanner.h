// A small walker for bracketed, quoted text (Python-like call lists, JSON with bare keys,
// argument lists with an opaque escape marker around strings). One depth counter serves all
// three bracket kinds; quotes and escape-marker runs hide what they hold.
//
// Positions are byte offsets into the text handed in; the walk moves by user-perceived
// character, so a bracket followed by a combining mark is not a bracket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corlith {

struct StructuredTextScanner {
  std::vector<char> quotes;                 // each opens a run that the same character closes
  std::optional<std::string> escapeMarker;  // a run from one marker to the next is opaque

  // Top-level pieces between separators; pieces are not trimmed, a blank last piece is dropped.
  std::vector<std::string_view> splitTopLevel(std::string_view text, char separator) const;
  // The offset of the closer that matches the opener at `openedAt`, or none.
  std::optional<size_t> endOfGroup(std::string_view text, size_t openedAt) const;
  // The offset of the first occurrence of `target` outside every group, quote and marker run.
  std::optional<size_t> firstTopLevelIndex(char target, std::string_view text) const;

 private:
  enum class Step { goOn, stop };
  // Calls visit(offset, character, depth) for each bracket, `wanted` and other character that
  // may matter; a multi-byte character is reported as 0 so it never equals a target. Plain
  // ASCII characters need not be reported.
  template <class Visitor>
  void scan(std::string_view text, size_t from, char wanted, Visitor&& visit) const;
};

}  // namespace corlith
