// The line protocol of CorlithMLX: command line, line loop and error lines.
#pragma once

#include <string>
#include <vector>

namespace corlith::bridge {

// Runs the program on the given arguments (without the program name); returns the exit status.
int runMain(const std::vector<std::string>& args, int inFd = 0, int outFd = 1);

// The "generation-failed" message for an error: its plain rendering, cut to 512
// user-perceived characters.
std::string generationFailedMessage(const std::exception& e);

}  // namespace corlith::bridge
