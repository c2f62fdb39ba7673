/*
 * Renders errors as a case name with an optional payload list, offers helpers for formatting
 * payload entries, and ends the process on fatal errors.
 */
#include "platform/error/error.h"

#include <cstdio>
#include <cstdlib>

namespace corlith {

Error::Error(std::string area, std::string caseName, std::vector<std::string> payload,
             std::string message)
    : area_(std::move(area)),
      caseName_(std::move(caseName)),
      payload_(std::move(payload)),
      message_(std::move(message)) {
  // Needs the members already set: case "missing" with payload a and b gives "missing(a, b)", and
  // an empty payload gives just "missing".
  if (message_.empty()) message_ = rendering();
}

std::string Error::rendering() const {
  std::string out = caseName_;
  if (!payload_.empty()) {
    out += '(';
    for (size_t i = 0; i < payload_.size(); ++i) {
      if (i) out += ", ";
      out += payload_[i];
    }
    out += ')';
  }
  return out;
}

std::string Error::quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string Error::labelled(std::string_view label, std::string_view renderedValue) {
  std::string out(label);
  out += ": ";
  out += renderedValue;
  return out;
}

std::string describeError(const std::exception& e) {
  // Prefers the rendering over the message, so a CancellationError is described as "cancelled" and
  // not by its sentence.
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->rendering();
  return e.what();
}

void fatalError(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace corlith
