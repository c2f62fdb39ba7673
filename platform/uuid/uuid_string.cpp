/*
 * Draws 128 random bits, stamps the version and variant into them and writes them as hexadecimal
 * text. Each thread seeds its own engine on its first call, so calls need no lock.
 */
#include "platform/uuid/uuid_string.h"

#include <cstdint>
#include <random>

namespace corlith {

std::string makeUUIDString() {
  thread_local std::mt19937_64 engine([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  uint8_t bytes[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t r = engine();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  // The two masks fix six bits, which leaves 122 random ones.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

std::string makeUUIDHexDigits() {
  std::string out;
  for (char c : makeUUIDString())
    if (c != '-') out += c;
  return out;
}

}  // namespace corlith
