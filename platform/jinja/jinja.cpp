/*
 * Ties the engine's stages together. The constructor normalizes the source, tokenizes it and
 * parses it into a body, which is kept behind Impl; render then runs a new Interpreter over that
 * body for each call. The TemplateError factories build the messages that the stages throw.
 */
#include "platform/jinja/jinja.h"

#include <new>
#include <stdexcept>

#include "platform/jinja/jinja_ast.h"
#include "platform/jinja/jinja_interpreter.h"
#include "platform/jinja/jinja_lexer.h"
#include "platform/jinja/jinja_parser.h"

namespace corlith::jinja {

TemplateError TemplateError::syntax(std::string description, int line) {
  std::string message =
      "Chat template syntax error at line " + std::to_string(line) + ": " + description;
  return TemplateError("jinja", "syntax",
                       {quoted(description), labelled("line", std::to_string(line))},
                       std::move(message));
}

TemplateError TemplateError::render(std::string description) {
  std::string message = "Chat template error: " + description;
  return TemplateError("jinja", "render", {quoted(description)}, std::move(message));
}

TemplateError TemplateError::raised(std::string message) {
  std::string text = "Chat template raised an error: " + message;
  return TemplateError("jinja", "raised", {quoted(message)}, std::move(text));
}

TemplateError TemplateError::limitExceeded(std::string what) {
  std::string message = "Chat template exceeded its limit on " + what;
  return TemplateError("jinja", "limitExceeded", {quoted(what)}, std::move(message));
}

// Set up by the constructor and only read by render, which is what lets several renders share it.
struct Template::Impl {
  TemplateOptions options;
  Body body;
};

Template::Template(std::string_view source, TemplateOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  LexOptions lex{options.trimBlocks, options.lstripBlocks};
  // Line endings read as "\n" everywhere (CR LF and lone CR included), as template files do,
  // and a template's single trailing newline is not part of its output.
  std::string text;
  text.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\r') {
      text += source[i];
      continue;
    }
    text += '\n';
    // Skips the "\n" of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc".
    if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
  }
  // Runs after the line endings are unified, so a final CR LF is dropped too; of two trailing
  // newlines one stays.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  impl_->body = parseTemplate(tokenize(text, lex), options.limits.maxNesting);
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

std::string Template::render(const JSONObject& context) const {
  Scope globals;
  globals.reserve(context.size());
  // The context is converted anew for each render, so list methods that change values work on this
  // render's own copies.
  for (const auto& [key, value] : context) globals[key] = fromJSON(value);
  Interpreter interpreter(impl_->options.limits, globals);
  try {
    return interpreter.renderBody(impl_->body);
  } catch (const std::bad_alloc&) {
    throw TemplateError::limitExceeded("memory");
  } catch (const std::length_error&) {
    // A string or vector asked to grow past its maximum size throws length_error, which is
    // reported the same way as running out of memory.
    throw TemplateError::limitExceeded("memory");
  }
}

}  // namespace corlith::jinja
