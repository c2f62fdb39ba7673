/*
 * A state machine over JSON grammar. Between tokens, `expectation` names what may come next;
 * inside a string, number or literal, `token` holds the progress; `parents` has one entry per open
 * container, saying what follows once a value in it is finished. Since `consumed` and these states
 * are members, scan() can stop after any byte and carry on with a longer text.
 */
#include "runtime/tools/parsers/json_prefix_scanner.h"

namespace corlith {

namespace {
bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }
bool isHex(uint8_t b) { return isDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }
}  // namespace

// No state means only that the byte does not continue the number; scan() then asks mayEnd()
// whether the number was whole. "-1.5" runs through sign, integer, point and fraction.
std::optional<JSONPrefixScanner::NumberState> JSONPrefixScanner::next(NumberState s, uint8_t b) {
  using N = NumberState;
  switch (s) {
    case N::sign:
      if (b == '0') return N::zero;
      if (b >= '1' && b <= '9') return N::integer;
      return std::nullopt;
    case N::zero:
    case N::integer:
      // A leading zero takes no further digit. In "[01]" the number ends after 0, and the 1 is
      // then invalid where a comma or bracket is due.
      if (s == N::integer && isDigit(b)) return N::integer;
      if (b == '.') return N::point;
      if (b == 'e' || b == 'E') return N::exponent;
      return std::nullopt;
    case N::point:
      return isDigit(b) ? std::optional(N::fraction) : std::nullopt;
    case N::fraction:
      if (isDigit(b)) return N::fraction;
      if (b == 'e' || b == 'E') return N::exponent;
      return std::nullopt;
    case N::exponent:
      if (b == '+' || b == '-') return N::exponentSign;
      return isDigit(b) ? std::optional(N::exponentDigits) : std::nullopt;
    case N::exponentSign:
    case N::exponentDigits:
      return isDigit(b) ? std::optional(N::exponentDigits) : std::nullopt;
  }
  return std::nullopt;
}

// A number may not stop after "-", "1.", "1e" or "1e+", which still need a digit.
bool JSONPrefixScanner::mayEnd(NumberState s) {
  return s == NumberState::zero || s == NumberState::integer || s == NumberState::fraction ||
         s == NumberState::exponentDigits;
}

void JSONPrefixScanner::finishValue() {
  expectation = parents.empty() ? Expectation::end : parents.back();
}

// The closed container is itself a value of the one around it, so its entry goes first and
// finishValue() then reads the outer entry.
void JSONPrefixScanner::closeContainer() {
  parents.pop_back();
  finishValue();
}

// A number at the top level needs a following byte to be known as finished: "12" gives needMore,
// while "12 " gives complete with a count of 2.
JSONPrefixScanner::Result JSONPrefixScanner::scan(std::string_view text) {
  using E = Expectation;
  using K = Token::Kind;
  while (consumed < text.size()) {
    // Unsigned, so that bytes of multi-byte UTF-8 characters are not negative and do not fail the
    // control character test in strings.
    const uint8_t b = static_cast<uint8_t>(text[consumed]);
    switch (token.kind) {
      case K::number: {
        if (auto n = next(token.number, b)) {
          token.number = *n;
          break;
        }
        if (!mayEnd(token.number)) return Result::invalid();
        token = Token{};
        finishValue();
        continue;  // the same byte again, between tokens
      }
      case K::string:
        if (b == '"') {
          bool key = token.key;
          token = Token{};
          if (key)
            expectation = E::colon;
          else
            finishValue();
        } else if (b == '\\') {
          // Only the kind changes here and on the way back, so the key flag survives an escape and
          // the closing quote still leads to a colon.
          token.kind = K::escape;
        } else if (b < 0x20) {
          return Result::invalid();
        }
        break;
      case K::escape:
        if (b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' || b == 'n' || b == 'r' ||
            b == 't') {
          token.kind = K::string;
        } else if (b == 'u') {
          token.kind = K::unicode;
          token.remaining = 4;
        } else {
          return Result::invalid();
        }
        break;
      case K::unicode:
        if (!isHex(b)) return Result::invalid();
        if (--token.remaining == 0) token.kind = K::string;
        break;
      case K::literal:
        if (b != static_cast<uint8_t>(*token.literalTail)) return Result::invalid();
        ++token.literalTail;
        if (--token.remaining == 0) {
          token = Token{};
          finishValue();
        }
        break;
      case K::none: {
        // The byte after a finished number arrives here. It is not part of the value and is not
        // counted.
        if (expectation == E::end) return Result::complete(consumed);
        if (b == ' ' || b == '\t' || b == '\n' || b == '\r') break;
        E e = expectation;
        // Only a freshly opened array may close at once. After a comma the expectation is a plain
        // value, so "[]" is accepted and "[1,]" is not.
        if (e == E::arrayValueOrEnd) {
          if (b == ']') {
            closeContainer();
            break;
          }
          e = E::value;
        }
        switch (e) {
          case E::value:
            if (b == '{' || b == '[') {
              // Tested before the push: 256 containers may be open, and the 257th opener gives
              // tooDeep.
              if (parents.size() >= maxOpenContainers) return Result::tooDeep();
              parents.push_back(b == '{' ? E::objectSeparator : E::arraySeparator);
              expectation = b == '{' ? E::keyOrEnd : E::arrayValueOrEnd;
            } else if (b == '"') {
              token = Token{K::string, false};
            } else if (b == '-') {
              token = Token{K::number};
              token.number = NumberState::sign;
            } else if (b == '0' || (b >= '1' && b <= '9')) {
              token = Token{K::number};
              token.number = b == '0' ? NumberState::zero : NumberState::integer;
            } else if (b == 't' || b == 'f' || b == 'n') {
              token = Token{K::literal};
              token.literalTail = b == 't' ? "rue" : b == 'f' ? "alse" : "ull";
              // The first letter is already read, leaving four bytes of "false" or three of "true"
              // and "null".
              token.remaining = b == 'f' ? 4 : 3;
            } else {
              return Result::invalid();
            }
            break;
          case E::keyOrEnd:
            if (b == '"')
              token = Token{K::string, true};
            else if (b == '}')
              closeContainer();
            else
              return Result::invalid();
            break;
          case E::key:
            if (b == '"')
              token = Token{K::string, true};
            else
              return Result::invalid();
            break;
          case E::colon:
            if (b == ':')
              expectation = E::value;
            else
              return Result::invalid();
            break;
          case E::arraySeparator:
            if (b == ',')
              expectation = E::value;
            else if (b == ']')
              closeContainer();
            else
              return Result::invalid();
            break;
          case E::objectSeparator:
            if (b == ',')
              expectation = E::key;
            else if (b == '}')
              closeContainer();
            else
              return Result::invalid();
            break;
          default:
            return Result::invalid();
        }
        break;
      }
    }
    ++consumed;
    // Strings, literals and containers show their own end, so they complete on their last byte
    // without waiting for another.
    if (expectation == E::end && token.kind == K::none) return Result::complete(consumed);
  }
  return Result::needMore();
}

}  // namespace corlith
