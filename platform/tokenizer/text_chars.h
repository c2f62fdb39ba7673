// Code-point level helpers on UTF-8 text for the tokenizer pipeline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corlith::tok {

// Decodes one scalar at `pos` and advances it; invalid bytes decode as U+FFFD, one byte each.
char32_t nextScalar(std::string_view s, size_t& pos);
std::vector<char32_t> scalars(std::string_view s);
// Byte offsets of each scalar's start, plus s.size() at the end.
std::vector<size_t> scalarBoundaries(std::string_view s);
std::string toUtf8(char32_t cp);

bool isWhitespace(char32_t c);
bool isPunctuation(char32_t c);    // ASCII punctuation or a Unicode P* category
bool isDigit(char32_t c);          // Unicode Nd
bool isNumeric(char32_t c);        // Unicode Nd, Nl or No
bool isControl(char32_t c);        // C* categories except tab, newline, return
bool isCombiningMark(char32_t c);  // Mn
bool isMark(char32_t c);           // Mn, Mc or Me
bool isCjk(char32_t c);
char32_t toLower(char32_t c);
std::string lowercase(std::string_view s);

}  // namespace corlith::tok
