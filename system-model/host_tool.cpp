/*
 * Turns a model's tool call into a record for the host, stored under the lock that the request's
 * tools share, then ends the call by throwing.
 */
#include "system-model/host_tool.h"

#include "platform/uuid/uuid_string.h"

namespace corlith {

void HostToolRequests::add(const std::string& name, const std::string& arguments) {
  std::lock_guard guard(lock_);
  if (values_.size() >= kLimit) return;
  values_.push_back(JSONValue::object(
      {{"id", makeUUIDString()},
       {"type", "function"},
       {"function", JSONValue::object({{"name", name}, {"arguments", arguments}})}}));
}

JSONArray HostToolRequests::snapshot() const {
  std::lock_guard guard(lock_);
  return values_;
}

std::string HostTool::call(const fm::GeneratedContent& arguments, const StopToken& stop) {
  checkCancellation(stop);
  // Recorded before the throw; a sixth call is dropped but still throws.
  requests_->add(name_, arguments.jsonString());
  throw HostToolHandoff();
}

}  // namespace corlith
