// Recursive-descent parser from tokens to the statement tree. Its recursion is bounded by
// `maxNesting`, so a hostile template cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/jinja/jinja_ast.h"
#include "platform/jinja/jinja_lexer.h"

namespace corlith::jinja {

// Throws TemplateError::syntax with the line of the fault.
Body parseTemplate(const std::vector<Token>& tokens, size_t maxNesting);

}  // namespace corlith::jinja
