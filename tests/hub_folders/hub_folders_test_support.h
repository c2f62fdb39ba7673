// Shared by the hub folder tests: where the committed folders live.
#pragma once

#include <filesystem>

namespace corlith::hub_folders_test {

inline std::filesystem::path dataFolder() {
  return std::filesystem::path(CORLITH_SOURCE_DIR) / "tests/hub_folders/data";
}

}  // namespace corlith::hub_folders_test
