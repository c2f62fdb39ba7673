// Shared pieces of the conversion tests: a float source folder built from a committed tiny
// model, with sidecar files beside its weights, and running a model on a fixed prompt.
#pragma once

#include <filesystem>
#include <string>

#include <mlx/array.h>

#include "runtime/loading/language_model.h"

namespace corlith::convert_test {

// The float twin of tests/models/data/<name> in `folder`, plus tokenizer.json,
// tokenizer_config.json, chat_template.jinja, merges.txt, README.md and a subfolder.
void writeSourceFolder(const std::string& tinyName, const std::filesystem::path& folder);

// Logits [positions, vocab] of the model for the tiny folder's 16-token prompt.
mlx::core::array promptLogits(LanguageModel& model, const std::string& tinyName);

std::string readText(const std::filesystem::path& file);

}  // namespace corlith::convert_test
