// The chat-template engine: the Jinja2 template language as model-hub chat templates use it,
// with Python's value semantics (str() and repr() of values, dict order, slicing, integer and
// float arithmetic) so renders match the reference byte for byte. Beyond the core language it
// has loop controls (break/continue), the `generation` block (renders its body), and list
// methods that mutate (append, extend, pop, insert).
// Templates come from model folders and are outside input: rendering is sandboxed (no file,
// environment or process access: include/import/extends are refused, there are no Python
// attributes) and bounded by `RenderLimits`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/json_value.h"

namespace corlith::jinja {

// A template that does not parse, or fails while rendering (raise_exception, an unknown
// filter, an exceeded limit). The message names what failed and, for syntax, the line.
class TemplateError : public Error {
 public:
  static TemplateError syntax(std::string description, int line);
  static TemplateError render(std::string description);
  static TemplateError raised(std::string message);  // raise_exception("...")
  static TemplateError limitExceeded(std::string what);

 private:
  using Error::Error;
};

struct RenderLimits {
  int64_t maxLoopIterations = 1'000'000;  // over the whole render
  int maxRecursionDepth = 200;            // nested macro calls, includes and blocks
  size_t maxOutputBytes = 64 * 1024 * 1024;
  size_t maxNesting = 1'000;  // nested blocks and expressions at parse time
};

struct TemplateOptions {
  // Chat templates are rendered with trim_blocks and lstrip_blocks on.
  bool trimBlocks = true;
  bool lstripBlocks = true;
  RenderLimits limits;
};

class Template {
 public:
  // Parses the source; throws TemplateError::syntax on a malformed template.
  explicit Template(std::string_view source, TemplateOptions options = {});
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  // Renders with the given variables (messages, tools, add_generation_prompt, bos_token, ...).
  // Thread-safe: a parsed template can be rendered from several threads at once.
  std::string render(const JSONObject& context) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The clock behind strftime_now; tests fix it.
void setClockForTesting(int64_t unixSeconds);  // < 0: the real clock

}  // namespace corlith::jinja
