// Small helpers shared by the fuzz targets: turning the fuzzer's bytes into files, descriptors
// and pieces.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corlith::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at the first NUL: the part before it and the part after it (none when absent).
inline std::pair<std::string_view, std::string_view> splitAtNul(std::string_view text,
                                                                bool* found = nullptr) {
  size_t nul = text.find('\0');
  if (found) *found = nul != std::string_view::npos;
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

// An anonymous in-memory file holding `bytes`, positioned at its start. Closed by the caller.
inline int memoryFile(std::string_view bytes) {
  int fd = ::memfd_create("corlith-fuzz", 0);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The scratch folders of fuzzing processes: "corlith-fuzz-<pid>" in /dev/shm (else the temporary
// folder). A process removes its own when it exits; one that died (a finding aborts, a timeout
// kills) leaves its folder to the next process, which removes every folder whose process is
// gone before it makes its own.
inline std::filesystem::path scratchBase() {
  return std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
}

inline constexpr std::string_view kScratchPrefix = "corlith-fuzz-";

inline void removeScratchFoldersOfEndedProcesses(const std::filesystem::path& base) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    std::string digits = name.substr(kScratchPrefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
      std::filesystem::remove_all(entry.path(), ec);
  }
}

// A scratch folder of this process, made once and removed at exit.
inline const std::filesystem::path& scratchFolder() {
  // Never freed: the exit handler may run after the static destructors.
  static const std::filesystem::path* folder = [] {
    std::filesystem::path base = scratchBase();
    removeScratchFoldersOfEndedProcesses(base);
    auto* p = new std::filesystem::path(base /
                                        (std::string(kScratchPrefix) + std::to_string(::getpid())));
    std::filesystem::create_directories(*p);
    return p;
  }();
  static const int removedAtExit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  });
  (void)removedAtExit;
  return *folder;
}

// Writes `bytes` to `name` in the scratch folder and returns its path.
inline std::filesystem::path scratchFile(const std::string& name, std::string_view bytes) {
  std::filesystem::path p = scratchFolder() / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// A cheap deterministic generator for chunk sizes and choices, seeded from the input.
class Choices {
 public:
  explicit Choices(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

 private:
  uint64_t state_;
};

}  // namespace corlith::fuzz
