// Text operations with Python's semantics on UTF-8 strings (case mapping, strip, split,
// replace, str.format), shared by the filters and the string methods.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/jinja/jinja_interpreter.h"
#include "platform/jinja/jinja_value.h"

namespace corlith::jinja {

bool isWhite(char c);
// White space as Python's str methods see it (Unicode spaces, separators, ASCII controls).
bool isPythonSpace(char32_t c);
// A character a Unicode-aware \w matches.
bool isWordCodePoint(char32_t cp);

std::string upper(const std::string& s);
std::string lower(const std::string& s);
std::string capitalize(const std::string& s);
std::string pyTitle(const std::string& s);      // str.title()
std::string titleFilter(const std::string& s);  // the title filter
// `chars` null or none: whitespace.
std::string strip(const std::string& s, const Value* chars, bool left, bool right);
// count < 0: all. Throws limitExceeded past `limit` bytes.
std::string replaceAll(const std::string& s, const std::string& from, const std::string& to,
                       int64_t count, size_t limit);
// str.split / str.rsplit; `sep` null or none splits on runs of whitespace.
// Each piece counts as an iteration: a long text splits into as many values.
ValueList splitString(Interpreter& in, const std::string& s, const Value* sep, int64_t maxsplit,
                      bool fromRight);
std::string strFormat(const std::string& format, const CallArgs& args);

// Argument checks: a render error naming `what` on the wrong kind.
const std::string& needString(const Value& v, const char* what);
int64_t needInt(const Value& v, const char* what);

}  // namespace corlith::jinja
