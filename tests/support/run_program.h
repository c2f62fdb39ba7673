// Runs a built program with the given arguments and standard input; captures its output.
#pragma once

#include <string>
#include <vector>

namespace corlith::testing {

struct ProgramResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// `program` is a path; arguments are passed as they are (no shell expansion).
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const std::vector<std::string>& env = {});

// A built binary of this build tree, e.g. binaryPath("CorlithMLX").
std::string binaryPath(const std::string& name);

std::vector<std::string> splitLines(const std::string& text);

}  // namespace corlith::testing
