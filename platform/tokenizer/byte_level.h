// The byte-to-character table of byte-level BPE: every byte maps to one printable character,
// so any byte string is a string of vocabulary characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlith::tok {

// The characters (UTF-8) of the bytes of `text`.
std::string bytesToChars(std::string_view text);
// Back from characters to bytes; characters outside the table are kept as their UTF-8 bytes.
std::string charsToBytes(std::string_view chars);

}  // namespace corlith::tok
