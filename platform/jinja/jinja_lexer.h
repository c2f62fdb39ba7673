// Splits a template into text and tag tokens, applying whitespace control ("-", "+",
// trim_blocks, lstrip_blocks) and raw blocks while lexing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corlith::jinja {

enum class TokenKind {
  text,
  variableBegin,  // {{
  variableEnd,    // }}
  blockBegin,     // {%
  blockEnd,       // %}
  name,
  string,
  integer,
  floating,
  op,
  end,
};

struct Token {
  TokenKind kind;
  std::string value;  // text, name, decoded string, number digits or operator
  int line;
};

struct LexOptions {
  bool trimBlocks = true;
  bool lstripBlocks = true;
};

// Throws TemplateError::syntax with the line of the fault.
std::vector<Token> tokenize(std::string_view source, const LexOptions& options);

}  // namespace corlith::jinja
