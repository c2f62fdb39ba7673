/*
 * Supplies the process-wide framework binding: an installed one if present, otherwise a fallback
 * for this host that offers no model.
 */
#include "platform/fm/framework.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <mutex>

namespace corlith::fm {

namespace {

// This host has no system-model framework: no operating-system version that carries it.
class HostFramework final : public Framework {
 public:
  // Version zero makes isOperatingSystemAtLeast(26) false, which keeps callers away from framework
  // operations.
  OperatingSystemVersion operatingSystemVersion() const override { return {0, 0, 0}; }
  std::string operatingSystemVersionString() const override {
    struct utsname u;
    if (uname(&u) != 0) return "unknown";
    return std::string(u.sysname) + " " + u.release;
  }
  std::string currentLocale() const override {
    const char* lang = std::getenv("LANG");
    std::string s = lang ? lang : "";
    // "de_DE.UTF-8" becomes "de_DE"; "C.UTF-8" becomes "C" and so ends as "en_US", like an unset
    // LANG.
    auto dot = s.find('.');
    if (dot != std::string::npos) s.resize(dot);
    return s.empty() || s == "C" || s == "POSIX" ? "en_US" : s;
  }
  std::shared_ptr<SystemLanguageModel> defaultSystemModel() override { return nullptr; }
};

std::mutex gMutex;
std::shared_ptr<Framework> gInstalled;

}  // namespace

Framework& framework() {
  static HostFramework host;
  std::lock_guard lock(gMutex);
  // The lock covers only the lookup, so do not keep this reference across installFramework(),
  // which releases the previous binding.
  return gInstalled ? *gInstalled : static_cast<Framework&>(host);
}

void installFramework(std::shared_ptr<Framework> binding) {
  std::lock_guard lock(gMutex);
  gInstalled = std::move(binding);
}

}  // namespace corlith::fm
