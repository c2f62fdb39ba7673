// The bridge's own failure kinds; each code is also its error line's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace corlith::bridge {

class RequestError : public Error {
 public:
  enum class Kind { invalidRequest, contextFull, rejectedTool, interrupted };

  explicit RequestError(Kind kind);
  Kind kind() const { return kind_; }
  const char* code() const { return codeOf(kind_); }
  static const char* codeOf(Kind kind);
  // Accepts exactly the four code strings.
  static std::optional<RequestError> fromCode(std::string_view code);

  static RequestError invalidRequest() { return RequestError(Kind::invalidRequest); }
  static RequestError contextFull() { return RequestError(Kind::contextFull); }
  static RequestError rejectedTool() { return RequestError(Kind::rejectedTool); }
  static RequestError interrupted() { return RequestError(Kind::interrupted); }

  bool operator==(const RequestError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

}  // namespace corlith::bridge
