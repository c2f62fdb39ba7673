// Runs a built program with the given arguments and standard input; captures its output.
#pragma once

#include <string>
#include <vector>

namespace corlith::testing {

struct ProgramResult {
  int exitStatus = -1;
  std::string out;
  std::string err;
  long peakResidentKilobytes = 0;  // the child's, from its resource usage
  bool timedOut = false;           // killed after ProgramOptions::timeoutSeconds
};

struct ProgramOptions {
  std::vector<std::string> env;
  int timeoutSeconds = 0;  // 0: wait as long as it takes
  // Run as root without the capabilities that bypass file permissions, so a file without
  // read permission is unreadable to the child as it would be to a user.
  bool withoutPermissionOverride = false;
};

// `program` is a path; arguments are passed as they are (no shell expansion).
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const std::vector<std::string>& env = {});
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const ProgramOptions& options);

// A built binary of this build tree, e.g. binaryPath("CorlithMLX").
std::string binaryPath(const std::string& name);

std::vector<std::string> splitLines(const std::string& text);

}  // namespace corlith::testing
