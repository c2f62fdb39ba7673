/*
 * Builds each request error from its case alone: the case's name is passed to the base Error, once
 * bare and once prefixed with "BridgeInput.", and the case is kept for comparison.
 */
#include "system-model/bridge_input.h"

namespace corlith {

namespace {

const char* nameOf(BridgeInput::Case c) {
  switch (c) {
    case BridgeInput::Case::invalid:
      return "invalid";
    case BridgeInput::Case::contextFull:
      return "contextFull";
    case BridgeInput::Case::emptyResponse:
      return "emptyResponse";
    case BridgeInput::Case::revisedSnapshot:
      return "revisedSnapshot";
  }
  return "invalid";
}

}  // namespace

BridgeInput::BridgeInput(Case c)
    : Error("BridgeInput", nameOf(c), {}, std::string("BridgeInput.") + nameOf(c)), case_(c) {}

}  // namespace corlith
