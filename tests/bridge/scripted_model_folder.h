// A model folder whose greedy output is a fixed script: a one-layer Llama whose attention and
// MLP write nothing, so the next token depends only on the current one through the head.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corlith::testing {

struct ScriptedModel {
  // Vocabulary in id order; id 0 is "<unk>", id 1 is "</s>" (end of sequence).
  std::vector<std::string> vocabulary;
  // Greedy successor of each token (by text).
  std::map<std::string, std::string> next;
  // The chat template; absent writes a folder without one.
  std::optional<std::string> chatTemplate;
};

// Writes config.json, tokenizer.json, tokenizer_config.json and model.safetensors.
void writeScriptedModelFolder(const std::filesystem::path& dir, const ScriptedModel& model);

}  // namespace corlith::testing
