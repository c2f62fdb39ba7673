// Typed errors. Each area has one error class deriving from `Error`; each value carries the
// case name, its payload already rendered, and the human-readable message.
//
// `rendering()` is the plain rendering the bridges put into "generation-failed" lines:
// the case name, then the payload in parentheses when there is one, e.g.
// unsupportedModelType("foo") or fileNotFound(path: "/x"). `message()` is the fixed
// human-readable text of the case ("Unsupported model type: foo").
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corlith {

class Error : public std::exception {
 public:
  Error(std::string area, std::string caseName, std::vector<std::string> payload,
        std::string message);

  const std::string& area() const { return area_; }
  // The case, e.g. "unsupportedModelType"; tests compare against it.
  const std::string& caseName() const { return caseName_; }
  const std::vector<std::string>& payload() const { return payload_; }
  virtual std::string rendering() const;
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Payload formatting helpers: a quoted string, a labelled value, a plain value.
  static std::string quoted(std::string_view s);
  static std::string labelled(std::string_view label, std::string_view renderedValue);

 private:
  std::string area_;
  std::string caseName_;
  std::vector<std::string> payload_;
  std::string message_;
};

// The plain rendering of any exception: ours render their case; others (MLX, the standard
// library, the platform) give their own description.
std::string describeError(const std::exception& e);

// Stops the process with a message: for programming errors only (a wrong number of state
// arrays, an unsupported internal kind), never for bad outside input.
[[noreturn]] void fatalError(std::string_view message);

}  // namespace corlith
