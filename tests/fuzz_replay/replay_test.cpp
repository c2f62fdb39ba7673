// Every fuzz target's seeds and regression inputs, run through the target once.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

// Calls the fuzz targets' entry functions as ordinary functions, over input files kept in the
// source tree. One table of targets drives two parameterized tests. The first reads each file of a
// target and passes its bytes to the entry function, which must return 0. The second starts this
// same executable again, filtered to the first test for one target, waits for it to exit and then
// looks for scratch folders that carry the child's process id.
#define CORLITH_FUZZ_ENTRY(name) \
  extern "C" int corlithFuzz_##name(const uint8_t* data, size_t size);
// Each name declared here also has a row in the Targets list below; a declaration without a row
// would never be run.
CORLITH_FUZZ_ENTRY(mlx_request)
CORLITH_FUZZ_ENTRY(apple_request)
CORLITH_FUZZ_ENTRY(json)
CORLITH_FUZZ_ENTRY(model_config)
CORLITH_FUZZ_ENTRY(safetensors_header)
CORLITH_FUZZ_ENTRY(weight_index)
CORLITH_FUZZ_ENTRY(prompt_cache)
CORLITH_FUZZ_ENTRY(tokenizer)
CORLITH_FUZZ_ENTRY(chat_template)
CORLITH_FUZZ_ENTRY(tool_calls)
CORLITH_FUZZ_ENTRY(model_folder)

namespace {

namespace fs = std::filesystem;

struct Target {
  // Used as the input folder's name, as the suffix of the test's name and in the child's filter,
  // so it must be valid in all three: letters, digits and underscores.
  const char* name;
  int (*entry)(const uint8_t*, size_t);
  // Decides whether the second test expects the stale folder to be swept. Rows that leave it out
  // get false.
  bool writesFiles = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the struct's bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// A target may lack either folder, since missing ones are skipped. Subfolders are not searched.
// Sorting gives a fixed order, which directory iteration does not promise.
std::vector<fs::path> inputsOf(const std::string& name) {
  std::vector<fs::path> out;
  for (const char* folder : {"corpus", "regressions"}) {
    fs::path dir = fs::path(CORLITH_SOURCE_DIR) / "fuzz" / folder / name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryInputRunsCleanly) {
  const Target& t = GetParam();
  auto inputs = inputsOf(t.name);
  // Without this check, a misspelled name or a missing folder would pass without running anything.
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << t.name;
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    // For an empty file this sets the stream's fail bit, but str() still returns an empty string,
    // so the target runs with size 0.
    bytes << in.rdbuf();
    std::string data = bytes.str();
    EXPECT_EQ(t.entry(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  }
}

// The last argument names each instance after its target instead of its index. The child's filter
// below depends on those names.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"mlx_request", corlithFuzz_mlx_request},
                                           Target{"apple_request", corlithFuzz_apple_request},
                                           Target{"json", corlithFuzz_json},
                                           Target{"model_config", corlithFuzz_model_config},
                                           Target{"safetensors_header",
                                                  corlithFuzz_safetensors_header, true},
                                           Target{"weight_index", corlithFuzz_weight_index, true},
                                           Target{"prompt_cache", corlithFuzz_prompt_cache, true},
                                           Target{"tokenizer", corlithFuzz_tokenizer},
                                           Target{"chat_template", corlithFuzz_chat_template},
                                           Target{"tool_calls", corlithFuzz_tool_calls},
                                           Target{"model_folder", corlithFuzz_model_folder, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The targets run in a child process of their own, as a fuzzer would: when it exits, the
// scratch folder it made is gone, and so is the folder of a process that died before it.
pid_t spawnSelf(const std::vector<std::string>& arguments) {
  // The pointers refer to the caller's strings, which outlive the call, and the list must end with
  // a null. The first argument has to be a path, because posix_spawn does not search PATH.
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Blocks until the child ends and returns the raw wait status, which callers must decode with the
// WIFEXITED macros.
int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> scratchEntriesOf(pid_t pid) {
  std::vector<std::string> out;
  for (const fs::path& base : {fs::path("/dev/shm"), fs::temp_directory_path()}) {
    std::error_code ec;
    // With an error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(base, ec)) {
      std::string name = e.path().filename().string();
      // The hyphen before the id matters: a search for 23 must not match a folder that ends in
      // "-123".
      if (name.starts_with("corlith-fuzz") && name.ends_with("-" + std::to_string(pid)))
        out.push_back(e.path());
    }
  }
  return out;
}

TEST_P(FuzzReplay, LeavesNoScratchFolderBehind) {
  const Target& t = GetParam();
  // A folder of a process that has ended, as a crashed fuzzer leaves it.
  pid_t ended = spawnSelf({"/bin/true"});
  ASSERT_GT(ended, 0);
  // Waiting also reaps the process. Until then its id would still belong to a zombie and not to a
  // process that is gone.
  waitFor(ended);
  fs::path stale = corlith::fuzz::scratchBase() / ("corlith-fuzz-" + std::to_string(ended));
  fs::create_directories(stale / "model");
  std::ofstream(stale / "model" / "config.json") << "{}";

  // The filter names exactly one test, and not this one, so the child does not start children of
  // its own.
  pid_t child =
      spawnSelf({fs::read_symlink("/proc/self/exe").string(),
                 std::string("--gtest_filter=Targets/FuzzReplay.EveryInputRunsCleanly/") + t.name});
  ASSERT_GT(child, 0);
  int status = waitFor(child);
  // The exit code means something only after a normal exit, so a child killed by a signal fails
  // here as well.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(scratchEntriesOf(child), std::vector<std::string>{});
  // Only targets that write files make a folder, and with it sweep the ended process's.
  if (t.writesFiles) {
    EXPECT_FALSE(fs::exists(stale));
  }
  // Targets that write no files leave the stale folder in place, so it is removed here. Removing a
  // path that is already gone is no error.
  fs::remove_all(stale);
}

}  // namespace
