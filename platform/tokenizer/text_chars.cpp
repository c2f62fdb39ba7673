/*
 * Decodes UTF-8 into scalars, classifies them and encodes them again for the rest of the
 * tokenizer. Everything that walks text goes through one decoding step, so malformed input is
 * treated alike everywhere. The character tests answer ASCII by hand where its rules differ from
 * the Unicode categories or where a lookup can be avoided, and ask utf8proc otherwise.
 */
#include "platform/tokenizer/text_chars.h"

#include <utf8proc.h>

#include "platform/unicode/unicode.h"

namespace corlith::tok {

char32_t nextScalar(std::string_view s, size_t& pos) {
  unicode::Utf8CodePoint c = unicode::decodeUtf8At(s, pos);
  // Moving on by one byte after an invalid sequence guarantees progress, which the loops that call
  // this depend on to end.
  pos += c.valid ? c.length : 1;
  return c.value;
}

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  // A scalar takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) out.push_back(nextScalar(s, pos));
  return out;
}

// Scalar i spans the bytes from entry i up to entry i + 1; the closing entry makes that hold for
// the last one too. "aé" gives 0, 1, 3 and empty text gives 0.
std::vector<size_t> scalarBoundaries(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  for (size_t pos = 0; pos < s.size();) {
    out.push_back(pos);
    nextScalar(s, pos);
  }
  out.push_back(s.size());
  return out;
}

std::string toUtf8(char32_t cp) {
  std::string out;
  unicode::appendUtf8(out, cp);
  return out;
}

bool isWhitespace(char32_t c) {
  // Unicode puts tab, newline and the like among the controls, so the category test below would
  // miss them; U+0085 is checked separately for the same reason.
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  if (c < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP)
    return true;
  return c == 0x85;
}

bool isPunctuation(char32_t c) {
  if (c < 0x80) {
    // These ranges take in ASCII symbols such as $, + and ~, which are not in a P category. Beyond
    // ASCII the category decides, so the euro sign is not punctuation.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Depends on utf8proc numbering its punctuation categories consecutively, from PC to PO.
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

bool isDigit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

// Wider than isDigit: letter numbers and others count too, so "½" is numeric but not a digit.
bool isNumeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// Format characters such as U+200D count as controls. The three exceptions are left for callers to
// treat as whitespace.
bool isControl(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Unassigned code points and noncharacters (U+FFFF) are not controls: BERT's clean-text step
  // keeps them (they then encode as the unknown token).
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CO;
}

bool isCombiningMark(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_MN;
}

// Unlike isCombiningMark this includes spacing and enclosing marks, so it also covers vowel signs
// that take up room of their own.
bool isMark(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

// Covers ideographs; kana and Hangul lie outside these ranges, so such text is not broken into
// single characters.
bool isCjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Maps one scalar to one scalar, without regard to its neighbours; a mapping to several has to be
// handled in lowercase.
char32_t toLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

std::string lowercase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = nextScalar(s, pos);
    // U+0130 lowercases to "i" plus a combining dot, as full case mapping has it.
    if (c == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    unicode::appendUtf8(out, toLower(c));
  }
  return out;
}

}  // namespace corlith::tok
