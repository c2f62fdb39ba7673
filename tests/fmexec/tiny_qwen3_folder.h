// A tiny random Qwen3 folder for executor tests: random float weights (fixed seed), a byte-level
// tokenizer (the 256 bytes, then end, chat and reasoning markers) and a chat template with the
// "enable_thinking" flag: on, the prompt ends inside an opened "<think>" block.
#pragma once

#include <filesystem>

namespace corlith::test_fmexec {

constexpr int kEndTokenID = 256;
constexpr int kThinkStartID = 259;
constexpr int kThinkEndID = 260;

void writeTinyQwen3Folder(const std::filesystem::path& folder);

}  // namespace corlith::test_fmexec
