// Publishing written files so that a crash or power loss leaves either the old or the whole
// new content: the data and its folder are flushed to disk before the rename that publishes
// them, and the rename itself is flushed with the folder that holds it.
//
//   io::writeDurably("out.json", [&](const fs::path& temporary) { writeFile(temporary, text); });
//   write(".out.tmp-123"); io::renameDurably(".out.tmp-123", "out");
#pragma once

#include <filesystem>
#include <functional>

namespace corlith::io {

// fsync of one file or folder. Throws std::filesystem::filesystem_error.
void syncPath(const std::filesystem::path& path);

// fsync of every file and folder below `folder`, then of `folder` itself.
void syncTree(const std::filesystem::path& folder);

// Flushes `from` (a file, or a folder with everything in it), renames it to `to`, then
// flushes the folder that now holds `to`.
void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the file `target` whole: `write` fills a temporary sibling named
// ".<name>.tmp-<pid>-<n><extension of target>" (MLX's safetensors writer wants the extension),
// which renameDurably then publishes. On failure the temporary is removed and the error passes
// on; `target` is untouched until the rename. Temporaries of `target` left by processes that
// are gone are removed first.
void writeDurably(const std::filesystem::path& target,
                  const std::function<void(const std::filesystem::path& temporary)>& write);

// The points between the steps of writeDurably and renameDurably, for tests that stop a
// writer there: before `write` runs, after it, after the flush, after the rename.
enum class DurableWriteStep { starting, written, flushed, renamed };
// Called at every step of every durable write of the process; nullptr removes it.
void setDurableWriteStepHook(std::function<void(DurableWriteStep)> hook);

}  // namespace corlith::io
