// The committed tiny sigmoid-routed expert folders (tests/glmmoe/data/<name>/, written by
// scripts/oracle/tiny_glmmoe.py) with the oracle's logits.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "../mla/mla_folders.h"
#include "platform/json/json.h"

namespace corlith::test_glmmoe {

std::filesystem::path folder(const std::string& name);
std::vector<std::string> folderNames();
test_mla::Reference reference(const std::string& name);
bool isQuantized(const std::string& name);

// The folder with its experts in the other layout (test_softmoe::writeOtherLayout), also for
// AfMoE, whose stack sits at "mlp.experts.<proj>" rather than "mlp.switch_mlp.<proj>".
void writeOtherLayout(const std::string& name, const std::filesystem::path& target);

// A JSON5 record text, parsed; the text with `key` set to the JSON5 `value`, or removed.
JSONValue json(const std::string& text);
std::string with(const std::string& text, const std::string& key, const std::string& value);
std::string without(const std::string& text, const std::string& key);

}  // namespace corlith::test_glmmoe
