// Small Qwen3.5 configurations and folders for the drafter and compiled-step tests.
#pragma once
#include <mlx/array.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/hybrid/qwen35_configuration.h"
#include "runtime/generation/mtp_drafter.h"
#include "support/model_folder.h"

namespace corlith::hyfast_test {

// hidden 64, 4 layers (the fourth attends fully), vocabulary 128; `extra` adds keys.
std::string smallTextKeys(const std::string& extra = "");
Qwen35TextConfiguration smallTextConfiguration(const std::string& extra = "");
mlx::core::array tokens(std::vector<int> ids);

// A "qwen3_5_text" folder: a random target (its residual writes scaled up) and a predictor
// that passes the embedding of the token through (its layers add nothing): it guesses the
// target's next token from that token alone, right often but not always. The predictor's
// norms are stored unshifted.
void writeFolderWithMTPWeights(const std::filesystem::path& folder, const std::string& extra = "");

void registerQwen35Drafters();
std::shared_ptr<MTPDrafterModel> loadDrafter(const std::filesystem::path& folder);

}  // namespace corlith::hyfast_test
