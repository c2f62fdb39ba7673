// White space as the bridge judges an empty reply.
#pragma once

#include <string_view>

namespace corlith {

// True when the text holds nothing but white space and line breaks (Unicode's spaces included).
bool isBlank(std::string_view text);

}  // namespace corlith
