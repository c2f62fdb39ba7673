// Fresh random UUIDs in their usual upper-case text form, for transcript and tool-call ids.
#pragma once

#include <string>

namespace corlith {

std::string makeUUIDString();

}  // namespace corlith
