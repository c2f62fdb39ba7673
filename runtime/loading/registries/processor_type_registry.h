// For each processor type, the creator that builds a UserInputProcessor from raw configuration
// bytes and a tokenizer. Library surface for factories of other model kinds: the text-model
// factory registers none. A serialised object like ModelTypeRegistry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "runtime/loading/serial_access/async_mutex.h"
#include "runtime/loading/tokenizer.h"
#include "runtime/loading/user_input_processor.h"

namespace corlith {

class ProcessorTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<const UserInputProcessor>(
      const std::string& configuration, std::shared_ptr<const Tokenizer> tokenizer)>;

  ProcessorTypeRegistry() = default;
  explicit ProcessorTypeRegistry(std::map<std::string, Creator> creators);
  ProcessorTypeRegistry(const ProcessorTypeRegistry&) = delete;
  ProcessorTypeRegistry& operator=(const ProcessorTypeRegistry&) = delete;

  // Replaces an earlier creator of the type.
  void registerProcessorType(const std::string& processorType, Creator creator);
  // Throws ModelFactoryError::unsupportedProcessorType for a type without creator; the
  // creator's own error passes through.
  std::shared_ptr<const UserInputProcessor> createModel(const std::string& configuration,
                                                        const std::string& processorType,
                                                        std::shared_ptr<const Tokenizer> tokenizer);

 private:
  AsyncMutex mutex_;
  std::map<std::string, Creator> creators_;
};

}  // namespace corlith
