/*
 * Converts between raw bytes and the printable characters that stand for them in a byte-level
 * vocabulary. Both directions read one shared table, built on first use and constant afterwards.
 */
#include "platform/tokenizer/byte_level.h"

#include <array>
#include <unordered_map>

#include "platform/tokenizer/text_chars.h"

namespace corlith::tok {

namespace {
struct Table {
  std::array<std::string, 256> toChar;
  std::unordered_map<char32_t, unsigned char> toByte;
  Table() {
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      // Bytes outside the printable ranges are numbered from 256 in byte order, clear of the
      // printable ones, so the mapping can be reversed. Space follows 32 such bytes and becomes
      // U+0120.
      char32_t cp = printable[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      toChar[b] = toUtf8(cp);
      toByte[cp] = static_cast<unsigned char>(b);
    }
  }
};
const Table& table() {
  static const Table t;
  return t;
}
}  // namespace

std::string bytesToChars(std::string_view text) {
  const auto& t = table();
  std::string out;
  // The highest character is U+0143, so none needs more than two UTF-8 bytes.
  out.reserve(text.size() * 2);
  for (unsigned char c : text) out += t.toChar[c];
  return out;
}

std::string charsToBytes(std::string_view chars) {
  const auto& t = table();
  std::string out;
  out.reserve(chars.size());
  for (size_t pos = 0; pos < chars.size();) {
    size_t start = pos;
    char32_t c = nextScalar(chars, pos);
    auto it = t.toByte.find(c);
    if (it != t.toByte.end())
      out += static_cast<char>(it->second);
    else
      out.append(chars.substr(start, pos - start));
  }
  return out;
}

}  // namespace corlith::tok
