// Decides, byte by byte and resumably, whether a growing text begins with one complete JSON
// value, is still a valid unfinished prefix of one, or can no longer become one. Each call
// resumes where the previous one stopped, so a streamed buffer is examined once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corlith {

struct JSONPrefixScanner {
  static constexpr size_t maxOpenContainers = 256;

  enum class Expectation {
    value,
    arrayValueOrEnd,
    keyOrEnd,
    key,
    colon,
    arraySeparator,
    objectSeparator,
    end
  };
  enum class NumberState {
    sign,
    zero,
    integer,
    point,
    fraction,
    exponent,
    exponentSign,
    exponentDigits
  };

  struct Token {
    enum class Kind { none, string, escape, unicode, literal, number };
    Kind kind = Kind::none;
    bool key = false;   // string, escape, unicode: an object key
    int remaining = 0;  // unicode: hex digits still to come; literal: bytes still expected
    const char* literalTail = nullptr;
    NumberState number = NumberState::sign;
    bool operator==(const Token&) const = default;
  };

  struct Result {
    enum class Kind { complete, needMore, invalid, tooDeep };
    Kind kind;
    size_t count = 0;  // complete: UTF-8 bytes through the value's last byte
    bool operator==(const Result&) const = default;
    static Result complete(size_t n) { return {Kind::complete, n}; }
    static Result needMore() { return {Kind::needMore, 0}; }
    static Result invalid() { return {Kind::invalid, 0}; }
    static Result tooDeep() { return {Kind::tooDeep, 0}; }
  };

  Expectation expectation = Expectation::value;
  std::vector<Expectation> parents;
  Token token;
  size_t consumed = 0;

  // The whole text so far; the bytes already consumed must not change between calls.
  Result scan(std::string_view text);

  static std::optional<NumberState> next(NumberState state, uint8_t byte);
  static bool mayEnd(NumberState state);

 private:
  void finishValue();
  void closeContainer();
};

}  // namespace corlith
