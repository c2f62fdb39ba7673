// Runs the bridge programs as the host does: arguments, standard input, captured output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"

namespace corlith::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
  std::vector<std::string> lines;  // stdout split at LF (each line's LF checked separately)
  bool eachLineEndsWithLF = true;

  JSONValue json(size_t i) const { return parseJSON(lines.at(i)); }
};

inline std::string binaryPath(const std::string& name) {
  const char* dir = std::getenv("CORLITH_BINARY_DIR");
  return std::string(dir ? dir : CORLITH_BINARY_DIR) + "/" + name;
}

inline std::string readAll(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs `program` (a file in the build folder) with `args`; `scriptPath` goes to CORLITH_FM_SCRIPT.
inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input, const std::string& scriptPath = {}) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  std::string path = binaryPath(program);
  // A program that does not read its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::fflush(nullptr);  // the child must not inherit unwritten test output
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!scriptPath.empty()) setenv("CORLITH_FM_SCRIPT", scriptPath.c_str(), 1);
    unsetenv("CORLITH_LOG");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  RunResult r;
  std::thread errReader([&] { r.err = readAll(err[0]); });
  r.out = readAll(out[0]);
  errReader.join();
  writer.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) {
      r.eachLineEndsWithLF = false;
      r.lines.push_back(r.out.substr(start));
      break;
    }
    r.lines.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  return r;
}

// A temporary file holding `text`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text = {}) {
    char name[] = "/tmp/corlith_sm_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string read() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace corlith::testing
