/*
 * Runs a program through fork and execv with its three standard streams redirected to temporary
 * files, then waits for it and reads the output files back. Files instead of pipes let the child
 * write any amount while the parent only waits. The overload taking an environment list wraps it
 * in ProgramOptions and forwards.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corlith::testing {

namespace {
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// The environment variable, read on each call, wins over the build's own folder.
std::string binaryPath(const std::string& name) {
  const char* dir = std::getenv("CORLITH_BINARY_DIR");
  std::string base = dir ? dir : CORLITH_BINARY_DIR;
  return base + "/" + name;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const std::vector<std::string>& env) {
  ProgramOptions options;
  options.env = env;
  return runProgram(program, args, input, options);
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input, const ProgramOptions& options) {
  auto tmp = std::filesystem::temp_directory_path();
  std::string stem = (tmp / ("corlith_run_" + std::to_string(::getpid()) + "_" +
                             std::to_string(reinterpret_cast<uintptr_t>(&input))))
                         .string();
  std::string inPath = stem + ".in", outPath = stem + ".out", errPath = stem + ".err";
  {
    // The enclosing block closes the stream, so the whole input is on disk before the child opens
    // it by path.
    std::ofstream f(inPath, std::ios::binary);
    f << input;
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer it is given, hence the copy; execv then hands the changed
    // environment to the program. The parent's environment is untouched, as this runs after the
    // fork.
    for (const auto& e : options.env) putenv(strdup(e.c_str()));
    if (options.withoutPermissionOverride && geteuid() == 0) {
      // Dropped from the bounding set, they don't come back with the exec.
      prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv returns only on failure. Status 127 then follows the shell's convention, and _exit
    // skips the exit handlers and stdio buffers inherited from the parent.
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ProgramResult r;
  if (options.timeoutSeconds > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    // With WNOHANG, wait4 returns 0 while the child still runs. The check repeats about every 20
    // ms, so a timeout can be noticed that much late.
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        r.timedOut = true;
        // SIGKILL cannot be caught, so this blocking wait ends; it reaps the child and fills in
        // its usage.
        wait4(pid, &status, 0, &usage);
        break;
      }
      usleep(20000);
    }
  } else {
    wait4(pid, &status, 0, &usage);
  }
  r.peakResidentKilobytes = usage.ru_maxrss;
  // A child ended by a signal has no exit code and gives -1; timedOut tells a timeout kill from a
  // crash.
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = readAll(outPath);
  r.err = readAll(errPath);
  std::filesystem::remove(inPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

// A final newline adds no empty line, but inner empty lines are kept: "a\n\nb\n" gives "a", "",
// "b", and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace corlith::testing
