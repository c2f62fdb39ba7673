/*
 * Maps each failure kind to two strings, a case name for the Error base and a code for the wire,
 * and maps a code back to its kind. fromCode() compares against codeOf(), so the code spellings
 * stand in one place only.
 */
#include "bridge/request_error.h"

namespace corlith::bridge {

namespace {
const char* caseNameOf(RequestError::Kind k) {
  switch (k) {
    case RequestError::Kind::invalidRequest:
      return "invalidRequest";
    case RequestError::Kind::contextFull:
      return "contextFull";
    case RequestError::Kind::rejectedTool:
      return "rejectedTool";
    case RequestError::Kind::interrupted:
      return "interrupted";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}
}  // namespace

RequestError::RequestError(Kind kind)
    : Error("Bridge", caseNameOf(kind), {}, codeOf(kind)), kind_(kind) {}

const char* RequestError::codeOf(Kind kind) {
  switch (kind) {
    case Kind::invalidRequest:
      return "invalid-request";
    case Kind::contextFull:
      return "context-full";
    case Kind::rejectedTool:
      return "rejected-tool";
    case Kind::interrupted:
      return "generation-interrupted";
  }
  return "?";
}

std::optional<RequestError> RequestError::fromCode(std::string_view code) {
  // This list is kept by hand: a new kind needs an entry here as well as a case in both switches,
  // or its code will not be recognised.
  for (Kind k : {Kind::invalidRequest, Kind::contextFull, Kind::rejectedTool, Kind::interrupted})
    if (code == codeOf(k)) return RequestError(k);
  return std::nullopt;
}

}  // namespace corlith::bridge
