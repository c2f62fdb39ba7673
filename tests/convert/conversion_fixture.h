// Shared pieces of the conversion tests: a float source folder built from a committed tiny
// model, with sidecar files beside its weights, and running a model on a fixed prompt.
#pragma once

#include <mlx/array.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/loading/language_model.h"

namespace corlith::convert_test {

// The float twin of tests/models/data/<name> in `folder`, plus a tokenizer.json that loads,
// tokenizer_config.json, chat_template.jinja, merges.txt, README.md and a subfolder.
// A word-level tokenizer.json (the unknown token and `word`) that the folder tokenizer loads.
std::string tokenizerJSON(const std::string& word);

void writeSourceFolder(const std::string& tinyName, const std::filesystem::path& folder);

// Logits [positions, vocab] of the model for the tiny folder's 16-token prompt.
mlx::core::array promptLogits(LanguageModel& model, const std::string& tinyName);

// The model object for a folder's config.json, weights not loaded.
std::shared_ptr<LanguageModel> buildModel(const std::filesystem::path& folder);

// A committed hub folder (config.json and model.safetensors) copied into `folder`.
void copyHubFolder(const std::string& name, const std::filesystem::path& folder);

// The names in `folder`, sorted.
std::vector<std::string> listing(const std::filesystem::path& folder);

// Eight token ids of the tiny vocabularies as a [1, 8] int32 batch.
mlx::core::array someTokens();

}  // namespace corlith::convert_test
