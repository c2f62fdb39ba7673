// Reading the small files of a model folder (JSON, templates, safetensors headers) so that a
// hostile folder can neither block the process nor make it allocate without bound: only a
// regular file (after following links) is opened, non-blocking, and never more than a cap is
// read. A FIFO, a device or a link to /dev/zero is refused before anything is read from it.
//
//   auto text = io::readBoundedFile(folder / "config.json", io::kMaxTextFileBytes);
//   if (!text) ...  // nothing at that path
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace corlith::io {

// Caps per kind of file: JSON records and templates, tokenizer.json, an index of shards.
inline constexpr size_t kMaxTextFileBytes = size_t(16) << 20;
inline constexpr size_t kMaxTokenizerFileBytes = size_t(512) << 20;
inline constexpr size_t kMaxIndexFileBytes = size_t(64) << 20;

class FileReadError : public Error {
 public:
  static FileReadError notRegularFile(const std::filesystem::path& path);
  static FileReadError tooLarge(const std::filesystem::path& path, uint64_t size, size_t cap);
  static FileReadError unreadable(const std::filesystem::path& path, const std::string& reason);
  // A platform service's error: its description is its rendering.
  std::string rendering() const override { return message(); }

 private:
  using Error::Error;
};

// A regular file opened for reading without blocking; closed on destruction.
class BoundedFile {
 public:
  // Throws FileReadError when the path is not a regular file or can't be opened.
  explicit BoundedFile(const std::filesystem::path& path);
  ~BoundedFile();
  BoundedFile(const BoundedFile&) = delete;
  BoundedFile& operator=(const BoundedFile&) = delete;

  uint64_t size() const { return size_; }
  // Up to `count` bytes from the current position (fewer only at the end of the file).
  std::string read(size_t count);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// True when nothing is at the path, after following links (a dangling link is absent).
bool isAbsent(const std::filesystem::path& path);

// The whole file, or none when nothing is at the path. Throws FileReadError for anything
// else that can't be read whole: not a regular file, above `cap` bytes, permission denied.
std::optional<std::string> readBoundedFile(const std::filesystem::path& path, size_t cap);

}  // namespace corlith::io
