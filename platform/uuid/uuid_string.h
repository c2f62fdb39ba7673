// Fresh random UUIDs in their usual upper-case text form, for transcript and tool-call ids.
#pragma once

#include <string>

namespace corlith {

std::string makeUUIDString();
// The 32 hexadecimal digits of a fresh UUID, upper case, without hyphens.
std::string makeUUIDHexDigits();

}  // namespace corlith
