// The tools the bridge shows the model for the host's tools. The bridge never runs a tool: a
// call is recorded for the host and the generation is stopped with `HostToolHandoff`.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "platform/fm/tool.h"
#include "platform/json/json_value.h"

namespace corlith {

// The calls of one request, shared by all of its tools. The framework may call tools from
// several threads at once; the count test and the append are one locked step.
class HostToolRequests {
 public:
  static constexpr size_t kLimit = 5;

  // Records {"id", "type": "function", "function": {"name", "arguments"}}; calls beyond the
  // limit are dropped.
  void add(const std::string& name, const std::string& arguments);
  JSONArray snapshot() const;

 private:
  mutable std::mutex lock_;
  JSONArray values_;
};

// Stops a generation once a host tool was called.
class HostToolHandoff : public Error {
 public:
  HostToolHandoff()
      : Error("AppleModelBridge", "hostToolHandoff", {}, "Tool call handed to the host.") {}
};

class HostTool final : public fm::Tool {
 public:
  HostTool(std::string name, std::string description, fm::GenerationSchema parameters,
           std::shared_ptr<HostToolRequests> requests)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        requests_(std::move(requests)) {}

  const std::string& name() const override { return name_; }
  const std::string& description() const override { return description_; }
  const fm::GenerationSchema& parameters() const override { return parameters_; }
  // Records the call and throws HostToolHandoff; never returns.
  std::string call(const fm::GeneratedContent& arguments, const StopToken& stop) override;

 private:
  std::string name_;
  std::string description_;
  fm::GenerationSchema parameters_;
  std::shared_ptr<HostToolRequests> requests_;
};

}  // namespace corlith
