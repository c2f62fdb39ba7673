// The committed tiny softmax-routed expert folders (tests/softmoe/data/<name>/, written by
// scripts/oracle/tiny_softmoe.py) with the oracle's logits, and their twins in the other expert
// layout.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "../mla/mla_folders.h"

namespace corlith::test_softmoe {

std::filesystem::path folder(const std::string& name);
std::vector<std::string> folderNames();
test_mla::Reference reference(const std::string& name);
// Whether the folder's config.json has "quantization".
bool isQuantized(const std::string& name);

// The folder with its experts in the other layout: per-expert tensors ("experts.<e>.<w>.<suffix>",
// w1/w2/w3 for the "block_sparse_moe" families) stacked into "switch_mlp" names, or stacked ones
// split into per-expert names. Returns whether the source was per-expert.
bool writeOtherLayout(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace corlith::test_softmoe
