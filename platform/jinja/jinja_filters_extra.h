// The less common built-in filters (format, groupby, slice, striptags, truncate, urlencode,
// xmlattr, filesizeformat), kept apart from the ones every chat template uses.
#pragma once

#include <string>
#include <string_view>

#include "platform/jinja/jinja_interpreter.h"

namespace corlith::jinja {

FilterFn findExtraFilter(std::string_view name);

// The value at a dotted attribute path ("a.b.0"), as attribute-taking filters read it.
Value attributePath(Interpreter& in, const Value& v, const std::string& path);

}  // namespace corlith::jinja
