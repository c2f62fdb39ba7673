// The operating-system version as the system-model framework's availability checks see it.
#pragma once

#include <string>

namespace corlith::fm {

struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  bool isAtLeast(int wantMajor, int wantMinor = 0, int wantPatch = 0) const {
    if (major != wantMajor) return major > wantMajor;
    if (minor != wantMinor) return minor > wantMinor;
    return patch >= wantPatch;
  }
  // "26.4.1"
  std::string description() const;
  // Reads "26", "26.4" or "26.4.1"; false on anything else.
  static bool parse(const std::string& text, OperatingSystemVersion& out);
};

}  // namespace corlith::fm
