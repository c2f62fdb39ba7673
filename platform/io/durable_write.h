// Publishing written files so that a crash or power loss leaves either the old or the whole
// new content: the data and its folder are flushed to disk before the rename that publishes
// them, and the rename itself is flushed with the folder that holds it.
//
//   write(".out.tmp-123"); io::renameDurably(".out.tmp-123", "out");
#pragma once

#include <filesystem>

namespace corlith::io {

// fsync of one file or folder. Throws std::filesystem::filesystem_error.
void syncPath(const std::filesystem::path& path);

// fsync of every file and folder below `folder`, then of `folder` itself.
void syncTree(const std::filesystem::path& folder);

// Flushes `from` (a file, or a folder with everything in it), renames it to `to`, then
// flushes the folder that now holds `to`.
void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corlith::io
