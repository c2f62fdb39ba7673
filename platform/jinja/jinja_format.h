// Python's two string-formatting languages as templates use them: `format(value, pattern)` (the
// mini-language of str.format fields) and printf-style `text % values` (the `%` operator and
// the `format` filter). Anything Python refuses is a render error with Python's reason.
#pragma once

#include <string>

#include "platform/jinja/jinja_value.h"

namespace corlith::jinja {

// format(value, pattern): [[fill]align][sign][z][#][0][width][,|_][.precision][type].
std::string formatWithPattern(const Value& value, const std::string& pattern);

// format % values: a tuple gives the positional values, a dict serves "%(key)s" fields, any
// other value is the one positional value.
std::string percentFormat(const std::string& format, const Value& values);

}  // namespace corlith::jinja
