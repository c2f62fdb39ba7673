// A tool the system model may call while it generates. The framework calls `call` from its
// own threads, possibly several at once.
#pragma once

#include <string>

#include "platform/concurrency/cancellation.h"
#include "platform/fm/generated_content.h"
#include "platform/fm/generation_schema.h"

namespace corlith::fm {

class Tool {
 public:
  virtual ~Tool() = default;
  virtual const std::string& name() const = 0;
  virtual const std::string& description() const = 0;
  virtual const GenerationSchema& parameters() const = 0;
  virtual bool includesSchemaInInstructions() const { return true; }
  // The tool's output text; an error thrown here ends the generation with a ToolCallError.
  virtual std::string call(const GeneratedContent& arguments, const StopToken& stop) = 0;
};

}  // namespace corlith::fm
