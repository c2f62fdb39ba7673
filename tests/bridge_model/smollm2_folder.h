// The bundled SmolLM2-135M folder (made by scripts/setup_model.sh) and copies of it the tests
// need. Tests that use it skip when it has not been made.
#pragma once

#include <filesystem>

namespace corlith::bridge_model {

// $CORLITH_SMOLLM2_DIR, else ~/.cache/corlith/models/smollm2-135m-instruct.
std::filesystem::path smollm2Folder();
bool smollm2Available();

// tests/bridge_model/data/
std::filesystem::path dataFolder();

// Fills `target` with links to the folder's files, except a tokenizer_config.json without
// "chat_template".
void writeCopyWithoutChatTemplate(const std::filesystem::path& target);

}  // namespace corlith::bridge_model
