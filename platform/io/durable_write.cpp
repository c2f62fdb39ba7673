#include "platform/io/durable_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corlith::io {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

fs::path folderOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

void syncPath(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) fail("Cannot open to flush", path);
  if (::fsync(fd) != 0) {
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
  fs::rename(from, to);
  syncPath(folderOf(to));
}

}  // namespace corlith::io
