/*
 * Replaces a file by writing a temporary beside it and renaming that over the target. writeDurably
 * clears leftovers, lets the caller fill the temporary, and hands it to renameDurably, which
 * flushes, renames and flushes the folder. The step hook is shared by the whole process and is
 * called between these stages.
 */
#include "platform/io/durable_write.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace corlith::io {

namespace fs = std::filesystem;

namespace {

// Reads errno when called, so nothing that could change it may run between the failed call and
// this one.
[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// A bare file name has an empty parent, which cannot be opened, so "." stands for it.
fs::path folderOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::function<void(DurableWriteStep)>& stepHook() {
  static std::function<void(DurableWriteStep)> hook;
  return hook;
}

void reach(DurableWriteStep step) {
  if (auto& hook = stepHook()) hook(step);
}

std::string temporaryPrefix(const fs::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

// A temporary of `target` whose writer has exited: its name carries a pid that no process has.
void removeAbandonedTemporaries(const fs::path& target) {
  const std::string prefix = temporaryPrefix(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folderOf(target), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    long pid = 0;
    const char* digits = name.data() + prefix.size();
    auto [end, error] = std::from_chars(digits, name.data() + name.size(), pid);
    // The pid must be a positive number followed by "-": ".out.json.tmp-123-0.json" gives 123, and
    // other names are left alone.
    if (error != std::errc() || end == digits || *end != '-' || pid <= 0) continue;
    // Signal 0 only asks whether the process exists. EPERM means that it does, so ESRCH alone
    // allows removal.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove(entry.path(), ec);
  }
}

}  // namespace

void syncPath(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) fail("Cannot open to flush", path);
  if (::fsync(fd) != 0) {
    // close may overwrite errno, which fail still has to report.
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail("Cannot flush", path);
  }
  ::close(fd);
}

void syncTree(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    auto status = entry.symlink_status();  // a link is flushed with the folder that holds it
    if (fs::is_regular_file(status) || fs::is_directory(status)) syncPath(entry.path());
  }
  syncPath(folder);
}

void renameDurably(const fs::path& from, const fs::path& to) {
  if (fs::is_directory(fs::symlink_status(from)))
    syncTree(from);
  else
    syncPath(from);
  reach(DurableWriteStep::flushed);
  fs::rename(from, to);
  reach(DurableWriteStep::renamed);
  syncPath(folderOf(to));
}

void writeDurably(const fs::path& target, const std::function<void(const fs::path&)>& write) {
  // Together with the pid, the counter gives each write its own name, even for threads writing the
  // same target.
  static std::atomic<uint64_t> counter{0};
  removeAbandonedTemporaries(target);
  // Kept in the target's folder, because a rename cannot cross file systems.
  const fs::path temporary =
      target.parent_path() / (temporaryPrefix(target) + std::to_string(::getpid()) + "-" +
                              std::to_string(counter++) + target.extension().string());
  try {
    reach(DurableWriteStep::starting);
    write(temporary);
    reach(DurableWriteStep::written);
    renameDurably(temporary, target);
  } catch (...) {
    std::error_code ignored;
    // The error_code overload does not throw, so the original exception is the one passed on.
    fs::remove(temporary, ignored);
    throw;
  }
}

void setDurableWriteStepHook(std::function<void(DurableWriteStep)> hook) {
  stepHook() = std::move(hook);
}

}  // namespace corlith::io
