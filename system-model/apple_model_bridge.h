// The entry of CorlithAppleModel: command line, status report and line loop.
#pragma once

#include <string>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::AppleModelBridge {

inline constexpr const char* kDocsURL = "https://support.apple.com/en-us/121115";

// Runs the program on its whole argument list (program path included); returns the exit
// status, which is 0 in every case.
int main(const std::vector<std::string>& args, int inFd = 0, int outFd = 1);

// The status object, computed afresh: 15 keys when the system model is available, else 10.
JSONObject status();

// The 10-key status object for an unavailable state and its guidance.
JSONObject unavailable(const std::string& state, const std::string& guidance);

}  // namespace corlith::AppleModelBridge
