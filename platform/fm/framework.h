// The binding of the system-model framework. The framework exists only on newer operating
// systems; where it is absent the binding still loads, reports the host's version, and hands
// out no model. Callers test the version before reaching any framework operation.
#pragma once

#include <memory>
#include <string>

#include "platform/fm/os_version.h"
#include "platform/fm/system_language_model.h"

namespace corlith::fm {

class Framework {
 public:
  virtual ~Framework() = default;
  virtual OperatingSystemVersion operatingSystemVersion() const = 0;
  // Human-readable, e.g. "Version 26.4 (Build 25E241)".
  virtual std::string operatingSystemVersionString() const = 0;
  // The user's current locale identifier, e.g. "en_US".
  virtual std::string currentLocale() const = 0;
  // The default system model; null where the framework is absent.
  virtual std::shared_ptr<SystemLanguageModel> defaultSystemModel() = 0;
};

// The process's binding: the host's own unless another was installed.
Framework& framework();
// Replaces the binding for the rest of the process (test programs); null restores the host's.
void installFramework(std::shared_ptr<Framework> binding);

// The version test that guards every framework operation.
inline bool isOperatingSystemAtLeast(int major, int minor = 0) {
  return framework().operatingSystemVersion().isAtLeast(major, minor);
}

}  // namespace corlith::fm
