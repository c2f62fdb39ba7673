/*
 * Opens and reads a file in steps that each rule something out: the path is examined, opened,
 * examined again through the descriptor, and only then read. BoundedFile holds the descriptor and
 * the measured size, and readBoundedFile adds the cap and the check for growth. System failures
 * become FileReadError, with the errno text as the reason.
 */
#include "platform/io/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corlith::io {

namespace fs = std::filesystem;

namespace {

constexpr const char* kArea = "FileRead";

// The shared start of the three messages; it ends in ": ", so the caller appends only the reason.
std::string opened(const fs::path& path) {
  return "The file \"" + path.filename().string() + "\" couldn't be opened (" + path.string() +
         "): ";
}

}  // namespace

FileReadError FileReadError::notRegularFile(const fs::path& path) {
  return FileReadError(kArea, "notRegularFile", {Error::quoted(path.string())},
                       opened(path) + "not a regular file.");
}

FileReadError FileReadError::tooLarge(const fs::path& path, uint64_t size, size_t cap) {
  return FileReadError(kArea, "tooLarge", {Error::quoted(path.string())},
                       opened(path) + std::to_string(size) + " bytes is above the limit of " +
                           std::to_string(cap) + " bytes.");
}

FileReadError FileReadError::unreadable(const fs::path& path, const std::string& reason) {
  return FileReadError(kArea, "unreadable", {Error::quoted(path.string())},
                       opened(path) + reason + ".");
}

BoundedFile::BoundedFile(const fs::path& path) : path_(path) {
  // Checked before opening: opening a FIFO for reading waits for a writer.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0)
    throw FileReadError::unreadable(path, std::strerror(errno));
  if (!S_ISREG(before.st_mode)) throw FileReadError::notRegularFile(path);
  // O_NONBLOCK keeps the open from waiting if a FIFO took the path's place after stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) throw FileReadError::unreadable(path, std::strerror(errno));
  // The path may have been replaced between the two steps: what was opened is what counts.
  struct stat after {};
  // The destructor does not run when a constructor throws, so the descriptor has to be closed
  // here.
  if (::fstat(fd_, &after) != 0 || !S_ISREG(after.st_mode)) {
    ::close(fd_);
    throw FileReadError::notRegularFile(path);
  }
  size_ = static_cast<uint64_t>(after.st_size);
}

BoundedFile::~BoundedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BoundedFile::read(size_t count) {
  // The whole buffer is allocated before reading, so callers bound `count` first.
  std::string out(count, '\0');
  size_t done = 0;
  // A read may deliver fewer bytes than asked, so the loop goes on until `count` or the end of the
  // file.
  while (done < count) {
    ssize_t n = ::read(fd_, out.data() + done, count - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileReadError::unreadable(path_, std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

bool isAbsent(const fs::path& path) {
  struct stat s {};
  // ENOTDIR means that a parent in the path is a file. Other failures, such as denied permission,
  // do not count as absence.
  return ::stat(path.c_str(), &s) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::optional<std::string> readBoundedFile(const fs::path& path, size_t cap) {
  if (isAbsent(path)) return std::nullopt;
  BoundedFile file(path);
  // Comes before read, which allocates by size; a file of exactly `cap` bytes passes.
  if (file.size() > cap) throw FileReadError::tooLarge(path, file.size(), cap);
  // One byte past the size tells a file that grew since it was measured.
  std::string text = file.read(static_cast<size_t>(file.size()) + 1);
  if (text.size() > file.size()) throw FileReadError::unreadable(path, "it grew while it was read");
  return text;
}

}  // namespace corlith::io
