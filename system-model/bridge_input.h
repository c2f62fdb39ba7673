// The request errors of the system-model bridge. Cases carry no payload and compare by case.
#pragma once

#include "platform/error/error.h"

namespace corlith {

class BridgeInput : public Error {
 public:
  enum class Case { invalid, contextFull, emptyResponse, revisedSnapshot };

  static BridgeInput invalid() { return BridgeInput(Case::invalid); }
  static BridgeInput contextFull() { return BridgeInput(Case::contextFull); }
  static BridgeInput emptyResponse() { return BridgeInput(Case::emptyResponse); }
  static BridgeInput revisedSnapshot() { return BridgeInput(Case::revisedSnapshot); }

  Case kind() const { return case_; }
  bool operator==(const BridgeInput& other) const { return case_ == other.case_; }

 private:
  explicit BridgeInput(Case c);
  Case case_;
};

}  // namespace corlith
