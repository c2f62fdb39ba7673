// Keys that config.json spells two ways (an older name and the one today's tools write), read
// onto the one name a family's record decodes.
#pragma once

#include <string_view>

#include "platform/json/json.h"

namespace corlith::keyaliases {

// A copy of `json` (an object; anything else is returned as it is) whose `key` holds the value
// under `alias` when that is present and not null and either `aliasWins` or `key` is absent or
// null. The alias itself is left in place.
JSONValue read(const JSONValue& json, std::string_view key, std::string_view alias, bool aliasWins);

}  // namespace corlith::keyaliases
