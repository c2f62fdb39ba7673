/*
 * Writes and reads dotted version numbers.
 */
#include "platform/fm/os_version.h"

#include <charconv>

namespace corlith::fm {

std::string OperatingSystemVersion::description() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool OperatingSystemVersion::parse(const std::string& text, OperatingSystemVersion& out) {
  int parts[3] = {0, 0, 0};
  const char* p = text.data();
  const char* end = p + text.size();
  for (int i = 0; i < 3; ++i) {
    auto r = std::from_chars(p, end, parts[i]);
    // from_chars accepts a minus sign, hence the test for negatives.
    if (r.ec != std::errc() || parts[i] < 0) return false;
    p = r.ptr;
    if (p == end) {
      // Reached only when the text ends right after a number: "26.4" gives 26, 4, 0, while "26."
      // fails and leaves out untouched.
      out = {parts[0], parts[1], parts[2]};
      return true;
    }
    if (*p != '.') return false;
    ++p;
  }
  return false;
}

}  // namespace corlith::fm
