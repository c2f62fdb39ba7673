// The committed tiny sigmoid-routed expert folders (tests/glmmoe/data/<name>/, written by
// scripts/oracle/tiny_glmmoe.py) with the oracle's logits.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "../mla/mla_folders.h"

namespace corlith::test_glmmoe {

std::filesystem::path folder(const std::string& name);
std::vector<std::string> folderNames();
test_mla::Reference reference(const std::string& name);
bool isQuantized(const std::string& name);

}  // namespace corlith::test_glmmoe
