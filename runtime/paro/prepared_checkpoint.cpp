/*
 * Caches converted weights on disk and decides whether a cached set still belongs to the files
 * beside it. currentManifest fingerprints the source files; load compares that fingerprint with
 * the one in the cache's metadata, and write stores it there with the arrays. A write checks free
 * space, clears leftovers, saves under a private name and then renames.
 * startPreparedCheckpointWrite does this on a detached thread, and a process-wide counter tells
 * waitForPreparedCheckpointWrites when such threads are done.
 */
#include "runtime/paro/prepared_checkpoint.h"

#include <mlx/io.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include "platform/concurrency/exit_drain.h"
#include "platform/concurrency/work_counter.h"
#include "platform/io/durable_write.h"
#include "platform/json/json.h"
#include "runtime/loading/load.h"
#include "runtime/paro/paro_log.h"

namespace corlith::paro {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using Manifest = ParoQuantPreparedCheckpoint::Manifest;

namespace {

constexpr const char* kSharedTemporaryName = "prepared_checkpoint.incomplete.safetensors";
constexpr const char* kTemporaryPrefix = "prepared_checkpoint.incomplete.";

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

Manifest::Source sourceOf(const fs::path& file) {
  struct stat st {};
  // stat follows symbolic links, so a linked checkpoint is tracked by its target's size and time.
  if (::stat(file.c_str(), &st) != 0)
    throw fs::filesystem_error("cannot read file attributes", file,
                               std::error_code(errno, std::generic_category()));
  Manifest::Source s;
  s.name = file.filename().string();
  s.size = static_cast<int64_t>(st.st_size);
  const double seconds =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // Going through double rounds present-day times to steps of roughly 256 ns. Stored and fresh
  // values take the same path, so they still compare equal; different arithmetic here would make
  // existing caches look stale.
  s.mtimeNs = static_cast<int64_t>(seconds * 1e9);
  return s;
}

// Temporary files of writers that died mid-write (their process is gone) would stay forever:
// each write clears them. A file whose writer may still run is left alone.
void removeAbandonedTemporaries(const fs::path& directory) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const auto name = entry.path().filename().string();
    if (!ParoQuantPreparedCheckpoint::isTemporaryFileName(name)) continue;
    // For "prepared_checkpoint.incomplete.4711-9af3-0.safetensors" this leaves
    // "4711-9af3-0.safetensors", and parsing stops at the dash with pid 4711. The shared name
    // leaves "safetensors", which has no digits, so it is skipped.
    const auto digits = name.substr(std::string(kTemporaryPrefix).size());
    long pid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end == digits.data() || *end != '-' || pid <= 0) continue;
    // Signal 0 only probes the process. ESRCH alone proves it gone: EPERM means it exists under
    // another user, so its file stays. Non-positive pids were dropped above because kill would
    // address process groups.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) removeQuietly(entry.path());
  }
}

std::string formatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

WorkCounter& writeTracker() {
  // Allocated once and never destroyed, so a detached writer can still call end() while static
  // objects are torn down at exit.
  static auto* tracker = new WorkCounter;
  return *tracker;
}

}  // namespace

std::optional<VolumeCapacity> StatvfsVolumeCapacity::capacity(const fs::path& directory) const {
  struct statvfs st {};
  if (::statvfs(directory.c_str(), &st) != 0) return std::nullopt;
  VolumeCapacity c;
  // f_bavail counts units of f_frsize bytes: 1,000,000 of 4096 bytes give 4,096,000,000.
  // availableForImportantUsage stays empty, so write falls back to this figure.
  c.available = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  return c;
}

std::string Manifest::json() const {
  JSONArray list;
  for (const auto& s : sources)
    list.push_back(JSONValue::object({{"name", s.name},
                                      {"size", JSONValue(static_cast<long long>(s.size))},
                                      {"mtimeNs", JSONValue(static_cast<long long>(s.mtimeNs))}}));
  return writeJSON(JSONValue::object(
      {{"formatVersion", formatVersion}, {"sources", JSONValue(std::move(list))}}));
}

// One malformed source entry rejects the whole manifest, while unknown keys are ignored. A version
// other than the current one still decodes; load is what compares it.
std::optional<Manifest> Manifest::decode(const std::string& text) {
  try {
    auto v = parseJSON(text);
    if (!v.isObject()) return std::nullopt;
    auto* version = v.find("formatVersion");
    auto* list = v.find("sources");
    if (!version || !version->isInt() || !list || !list->isArray()) return std::nullopt;
    Manifest m;
    m.formatVersion = static_cast<int>(version->asInt());
    for (const auto& item : list->asArray()) {
      if (!item.isObject()) return std::nullopt;
      auto* name = item.find("name");
      auto* size = item.find("size");
      auto* mtime = item.find("mtimeNs");
      if (!name || !name->isString() || !size || !size->isInt() || !mtime || !mtime->isInt())
        return std::nullopt;
      m.sources.push_back({name->asString(), size->asInt(), mtime->asInt()});
    }
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// If the finished cache were listed as a source, publishing it would change the next manifest and
// make the cache stale at once.
const std::set<std::string>& ParoQuantPreparedCheckpoint::excludedFileNames() {
  static const std::set<std::string> names = {fileName, kSharedTemporaryName,
                                              "prerotated_cache.safetensors"};
  return names;
}

// The pid must directly follow the prefix because removeAbandonedTemporaries parses it from there.
// The salt separates processes that get the same pid, and the counter separates writes within one
// process.
std::string ParoQuantPreparedCheckpoint::temporaryFileName() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  char text[96];
  std::snprintf(text, sizeof text, "%s%ld-%llx-%llu.safetensors", kTemporaryPrefix,
                static_cast<long>(::getpid()), static_cast<unsigned long long>(salt),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return text;
}

bool ParoQuantPreparedCheckpoint::isTemporaryFileName(const std::string& name) {
  return name.starts_with(kTemporaryPrefix) && name.ends_with(".safetensors");
}

std::vector<fs::path> ParoQuantPreparedCheckpoint::sourceURLs(const fs::path& directory) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    if (entry.path().extension() != ".safetensors") continue;
    if (excludedFileNames().count(name) || isTemporaryFileName(name)) continue;
    out.push_back(entry.path());
  }
  // Listing order is the file system's; a fixed order keeps "later file wins" reproducible.
  std::sort(out.begin(), out.end());
  return out;
}

Manifest ParoQuantPreparedCheckpoint::currentManifest(const fs::path& directory) {
  Manifest m;
  for (const auto& file : sourceURLs(directory)) m.sources.push_back(sourceOf(file));
  // Editing config.json therefore invalidates the cache even when the weight files are untouched.
  m.sources.push_back(sourceOf(directory / "config.json"));
  // Manifest equality compares the sources position by position, so the order has to be
  // reproducible.
  std::stable_sort(
      m.sources.begin(), m.sources.end(),
      [](const Manifest::Source& a, const Manifest::Source& b) { return a.name < b.name; });
  return m;
}

std::optional<nn::WeightMap> ParoQuantPreparedCheckpoint::load(const fs::path& directory,
                                                               const Manifest& manifest) {
  const auto path = directory / fileName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  LoadedWeights loaded;
  try {
    loaded = loadWeightArrays({path});
  } catch (const std::exception& e) {
    paroLogger().error("Prepared Checkpoint unreadable (" + describeError(e) + ") — re-converting");
    removeQuietly(path);
    return std::nullopt;
  }
  auto stored = loaded.metadata.find(metadataKey);
  std::optional<Manifest> decoded;
  if (stored != loaded.metadata.end()) decoded = Manifest::decode(stored->second);
  // currentManifest leaves formatVersion at the struct's default, so that default and
  // kFormatVersion must change together; otherwise a freshly written cache would be rejected here.
  if (decoded && decoded->formatVersion == kFormatVersion && decoded->sources == manifest.sources)
    return std::move(loaded.weights);
  paroLogger().warning("Prepared Checkpoint is stale — re-converting");
  removeQuietly(path);
  return std::nullopt;
}

void ParoQuantPreparedCheckpoint::write(const nn::WeightMap& weights, const Manifest& manifest,
                                        const fs::path& directory,
                                        const VolumeCapacityReading& volume) {
  const auto start = std::chrono::steady_clock::now();
  int64_t estimate = 0;
  for (const auto& [key, value] : weights) estimate += static_cast<int64_t>(value.nbytes());
  if (auto capacity = volume.capacity(directory)) {
    std::optional<int64_t> free;
    // The important-usage figure wins when present and positive, then the plain one. With neither,
    // free stays empty and the write is attempted without a space check.
    for (const auto& candidate : {capacity->availableForImportantUsage, capacity->available})
      if (candidate && *candidate > 0) {
        free = candidate;
        break;
      }
    // An estimate of 5 GB needs 10 GB free: 9 GB skips the write, exactly 10 GB goes ahead.
    if (free && *free < 2 * estimate) {
      paroLogger().warning("Prepared Checkpoint write skipped — free space " +
                           std::to_string(*free) + "B < 2× estimated " + std::to_string(estimate) +
                           "B");
      return;
    }
  }
  removeAbandonedTemporaries(directory);
  const auto temporary = directory / temporaryFileName();
  try {
    const std::string json = manifest.json();
    mx::save_safetensors(temporary.string(), weights, {{metadataKey, json}});
    // Both names are in one folder, so the rename stays within a file system and replaces an older
    // cache in one step.
    io::renameDurably(temporary, directory / fileName);
  } catch (const std::exception& e) {
    paroLogger().error("Prepared Checkpoint write failed (" + describeError(e) +
                       ") — next load converts again");
    removeQuietly(temporary);
    return;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  paroLogger().warning("Prepared Checkpoint written: " + std::to_string(estimate) + "B in " +
                       formatSeconds(seconds) + "s");
}

void startPreparedCheckpointWrite(nn::WeightMap weights, Manifest manifest, fs::path directory) {
  // Counted before the thread exists, so a wait that begins right after this function returns
  // already includes the write.
  writeTracker().begin();
  // Counted from here: an exit while the thread saves or frees the arrays waits for it.
  std::thread([running = std::make_unique<ExitDrainToken>(), weights = std::move(weights),
               manifest = std::move(manifest), directory = std::move(directory)]() mutable {
    // Background work: the lower priority of a utility task (failure changes nothing).
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    ParoQuantPreparedCheckpoint::write(weights, manifest, directory);
    // The arrays are freed while the exit token is still held; only then is the write reported
    // finished.
    weights.clear();
    running.reset();
    writeTracker().end();
  }).detach();
}

void waitForPreparedCheckpointWrites() { writeTracker().waitUntilIdle(); }

}  // namespace corlith::paro
