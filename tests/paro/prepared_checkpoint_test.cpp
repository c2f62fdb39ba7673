// The prepared checkpoint on its own: the manifest and its sources, current, stale and
// unreadable files, the free-space rule (through a fake volume), the write and its failures,
// and concurrent writers.
#include "runtime/paro/prepared_checkpoint.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <fstream>
#include <thread>

#include "paro_test_support.h"
#include "platform/concurrency/exit_drain.h"
#include "platform/log/log.h"
#include "support/model_folder.h"

namespace corlith::paro {
namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;
using test_support::ScratchFolder;
using test_support::writeText;
using PC = ParoQuantPreparedCheckpoint;
using test_data::readText;

// Answers for every folder with the one capacity it was built with, so a test's own numbers decide
// whether the free-space rule lets a write through, whatever disk the test runs on.
class FakeVolume : public VolumeCapacityReading {
 public:
  explicit FakeVolume(std::optional<VolumeCapacity> c) : c_(c) {}
  std::optional<VolumeCapacity> capacity(const fs::path&) const override { return c_; }

 private:
  std::optional<VolumeCapacity> c_;
};

// An absent reading does not stop a write, as the last row of the table in FreeSpaceRule shows, so
// tests about other matters pass this and do not depend on free disk space.
const FakeVolume kNoCapacity(std::nullopt);

// Keeps the sink's order but drops records of other categories, so the exact line counts in the
// tests are not upset by unrelated logging.
std::vector<std::string> messages(const log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records())
    if (r.category == "paroquant") out.push_back(r.message);
  return out;
}

// Sorted because a directory iterator returns entries in no fixed order, and one test compares the
// whole list.
std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The weight holds one constant, so a reader can tell from its minimum and maximum which write it
// came from. The sizes are fixed too: 64·8 floats of 4 bytes and 2·8 int16 of 2 bytes make 2048 +
// 32 = 2080 bytes, which the written log line and the free-space cases rely on.
nn::WeightMap sample(float value) {
  nn::WeightMap w;
  w.insert_or_assign("a.weight", mx::full({64, 8}, value));
  w.insert_or_assign("a.pairs", mx::zeros({2, 8}, mx::int16));
  // MLX arrays are lazy; evaluating them here means the writers, some on threads of their own,
  // start from computed data and not from a pending graph.
  mx::eval(w.at("a.weight"), w.at("a.pairs"));
  return w;
}

// The weight files are created in reverse name order, so a manifest that merely kept creation
// order would not pass for a sorted one. config.json holds two bytes, which the manifest test
// checks as its size.
void makeCheckpoint(const ScratchFolder& folder) {
  writeText(folder / "config.json", "{}");
  test_support::writeSafetensors(folder / "model-2.safetensors", {{"x", mx::zeros({2})}});
  test_support::writeSafetensors(folder / "model-1.safetensors", {{"y", mx::zeros({3})}});
}

TEST(PreparedCheckpointManifest, SourcesSortedWithConfig) {
  ScratchFolder folder;
  makeCheckpoint(folder);
  // None of these may count as a source: the prepared file itself and other derived files change
  // without the model changing, a leading dot hides a file, the extension is matched by case, and
  // an index is not a weight file. With one of them counted, the size check of three below fails.
  for (const char* ignored :
       {"prepared_checkpoint.safetensors", "prepared_checkpoint.incomplete.safetensors",
        "prerotated_cache.safetensors", ".hidden.safetensors", "model.SafeTensors",
        "model.safetensors.index.json"})
    writeText(folder / ignored, "x");
  writeText(folder / PC::temporaryFileName(), "x");
  auto m = PC::currentManifest(folder.path());
  EXPECT_EQ(m.formatVersion, 1);
  ASSERT_EQ(m.sources.size(), 3u);
  EXPECT_EQ(m.sources[0].name, "config.json");
  EXPECT_EQ(m.sources[1].name, "model-1.safetensors");
  EXPECT_EQ(m.sources[2].name, "model-2.safetensors");
  EXPECT_EQ(m.sources[0].size, 2);
  EXPECT_GT(m.sources[1].mtimeNs, 0);
  // The manifest travels as JSON in the file's metadata, so encoding and decoding must give back
  // an equal value or every load would look stale.
  EXPECT_EQ(PC::Manifest::decode(m.json()), m);
  // Two calls in one process must differ too, since two threads may write into the same folder at
  // once.
  EXPECT_NE(PC::temporaryFileName(), PC::temporaryFileName());
}

TEST(PreparedCheckpointManifest, DecodingNeedsEveryKey) {
  // The order of the keys carries no meaning: here sources come before the version, and size
  // before name.
  EXPECT_TRUE(
      PC::Manifest::decode(R"({"sources":[{"size":1,"mtimeNs":2,"name":"a"}],"formatVersion":1})"));
  // In turn: no version, no sources, a source without mtimeNs, a version given as a string, and
  // text that is not JSON. Each yields no manifest instead of one with default values.
  for (const char* text : {R"({"sources":[]})", R"({"formatVersion":1})",
                           R"({"formatVersion":1,"sources":[{"name":"a","size":1}]})",
                           R"({"formatVersion":"1","sources":[]})", "not json"})
    EXPECT_FALSE(PC::Manifest::decode(text)) << text;
}

TEST(PreparedCheckpoint, WriteThenLoadWithoutLogOfTheLoad) {
  ScratchFolder folder;
  makeCheckpoint(folder);
  auto manifest = PC::currentManifest(folder.path());
  // The sink stays in place over both the write and the load, so the second count of one message
  // below proves that a successful load logs nothing.
  log::CapturingSink sink;
  PC::write(sample(1.5f), manifest, folder.path(), kNoCapacity);
  auto lines = messages(sink);
  ASSERT_EQ(lines.size(), 1u);
  // The summed tensor sizes, not the file's: 64·8·4 + 2·8·2.
  EXPECT_TRUE(lines[0].starts_with("Prepared Checkpoint written: 2080B in ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("s"));
  auto loaded = PC::load(folder.path(), manifest);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at("a.pairs").dtype(), mx::int16);
  EXPECT_EQ(mx::max(loaded->at("a.weight")).item<float>(), 1.5f);
  EXPECT_EQ(messages(sink).size(), 1u);
  // The exact listing also shows that the temporary file was renamed into place, not copied and
  // left.
  EXPECT_EQ(folderNames(folder.path()),
            (std::vector<std::string>{"config.json", "model-1.safetensors", "model-2.safetensors",
                                      "prepared_checkpoint.safetensors"}));
}

TEST(PreparedCheckpoint, ABackgroundWriteHoldsTheExitUntilItsArraysAreFreed) {
  ScratchFolder folder;
  makeCheckpoint(folder);
  auto manifest = PC::currentManifest(folder.path());
  // The count belongs to the whole process and may not start at zero, so the test compares against
  // this value.
  const int before = exitDrainPendingCount();
  startPreparedCheckpointWrite(sample(2.0f), manifest, folder.path());
  // The thread saves and frees MLX arrays: an exit in that time must wait for it.
  EXPECT_EQ(exitDrainPendingCount(), before + 1);
  waitForPreparedCheckpointWrites();
  EXPECT_EQ(exitDrainPendingCount(), before);
  EXPECT_TRUE(PC::load(folder.path(), manifest));
}

TEST(PreparedCheckpoint, StaleAndUnreadableFilesAreDeleted) {
  struct Case {
    // Puts one bad file in the cache's place; it gets the current manifest so that a case can
    // change a single thing in it.
    std::function<void(const ScratchFolder&, const PC::Manifest&)> make;
    std::string line;
  } cases[] = {
      {[](const ScratchFolder& f, const PC::Manifest&) {
         // A readable file without the manifest in its metadata counts as stale, not as
         // unreadable.
         test_support::writeSafetensors(f / PC::fileName, {{"a", mx::zeros({1})}});
       },
       "Prepared Checkpoint is stale — re-converting"},
      {[](const ScratchFolder& f, const PC::Manifest& m) {
         auto other = m;
         other.formatVersion = 2;
         test_support::writeSafetensors(f / PC::fileName, {{"a", mx::zeros({1})}},
                                        {{PC::metadataKey, other.json()}});
       },
       "Prepared Checkpoint is stale — re-converting"},
      {[](const ScratchFolder& f, const PC::Manifest& m) {
         auto other = m;
         // One source fewer than the folder has now, as when a weight file was added after the
         // write.
         other.sources.pop_back();
         test_support::writeSafetensors(f / PC::fileName, {{"a", mx::zeros({1})}},
                                        {{PC::metadataKey, other.json()}});
       },
       "Prepared Checkpoint is stale — re-converting"},
      {[](const ScratchFolder& f, const PC::Manifest&) { writeText(f / PC::fileName, ""); },
       "Prepared Checkpoint unreadable ("},
      {[](const ScratchFolder& f, const PC::Manifest& m) {
         PC::write(sample(1.0f), m, f.path(), kNoCapacity);
         // The manifest in this file is current, so staleness cannot be the reason. In safetensors
         // the tensor data comes last; cutting 100 bytes leaves the header whole and the data
         // short.
         fs::resize_file(f / PC::fileName, fs::file_size(f / PC::fileName) - 100);
       },
       "Prepared Checkpoint unreadable ("},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    makeCheckpoint(folder);
    auto manifest = PC::currentManifest(folder.path());
    c.make(folder, manifest);
    // Created after the bad file is made, because the last case calls write, whose own log line
    // would otherwise be counted.
    log::CapturingSink sink;
    EXPECT_FALSE(PC::load(folder.path(), manifest)) << c.line;
    auto lines = messages(sink);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    // The text between the brackets is the error's own wording, so only the two ends of the line
    // are compared.
    if (c.line.ends_with("(")) {
      EXPECT_TRUE(lines[0].ends_with(") — re-converting")) << lines[0];
    }
    // Deleting the file keeps later loads from meeting the same failure again.
    EXPECT_FALSE(fs::exists(folder / PC::fileName));
  }
}

TEST(PreparedCheckpoint, FreeSpaceRule) {
  const int64_t gib = int64_t(1) << 30;
  // 10 GiB of tensors that are never computed: the rule reads sizes only.
  nn::WeightMap huge;
  huge.insert_or_assign("big", mx::zeros({10, 1 << 30}, mx::uint8));
  {
    ScratchFolder folder;
    makeCheckpoint(folder);
    log::CapturingSink sink;
    // The first reading decides when it is not zero: 19 GiB is less than 2 × 10 GiB, so the write
    // is skipped although the second reading of 40 GiB would be enough.
    PC::write(huge, PC::currentManifest(folder.path()), folder.path(),
              FakeVolume(VolumeCapacity{19 * gib, 40 * gib}));
    EXPECT_EQ(messages(sink),
              (std::vector<std::string>{"Prepared Checkpoint write skipped — free space " +
                                        std::to_string(19 * gib) + "B < 2× estimated " +
                                        std::to_string(10 * gib) + "B"}));
    EXPECT_FALSE(fs::exists(folder / PC::fileName));
  }
  // The byte size of sample(), so the limit is 4160: exactly 4160 free bytes are enough and 4159
  // are not. With both readings zero or absent there is nothing to compare and the write goes
  // ahead.
  const int64_t estimate = 2080;
  struct Case {
    std::optional<VolumeCapacity> capacity;
    bool written;
  } cases[] = {
      {VolumeCapacity{2 * estimate, std::nullopt}, true},
      {VolumeCapacity{2 * estimate - 1, 100 * estimate}, false},
      {VolumeCapacity{0, 2 * estimate - 1}, false},  // a zero capacity does not count
      {VolumeCapacity{0, 0}, true},
      {VolumeCapacity{}, true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    makeCheckpoint(folder);
    PC::write(sample(1.0f), PC::currentManifest(folder.path()), folder.path(),
              FakeVolume(c.capacity));
    EXPECT_EQ(fs::exists(folder / PC::fileName), c.written);
  }
}

TEST(PreparedCheckpoint, FailedPublishLeavesNoTemporaryFile) {
  ScratchFolder folder;
  makeCheckpoint(folder);
  // A non-empty folder in the cache file's place: the rename cannot replace it.
  fs::create_directory(folder / PC::fileName);
  // Removing a path also deletes an empty folder, so the file inside keeps the obstacle in place.
  writeText(folder / PC::fileName / "keep", "x");
  log::CapturingSink sink;
  PC::write(sample(1.0f), PC::currentManifest(folder.path()), folder.path(), kNoCapacity);
  auto lines = messages(sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Prepared Checkpoint write failed (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") — next load converts again")) << lines[0];
  for (const auto& name : folderNames(folder.path()))
    EXPECT_FALSE(PC::isTemporaryFileName(name)) << name;
}

// Each writer has its own temporary file: whatever the interleaving, the published file is one
// writer's whole file and no temporary file is left behind.
TEST(PreparedCheckpoint, ConcurrentWritersPublishOneWholeFile) {
  ScratchFolder folder;
  makeCheckpoint(folder);
  const auto manifest = PC::currentManifest(folder.path());
  // From the second round on, the writers also replace a file that is already published.
  for (int round = 0; round < 8; ++round) {
    auto a = sample(1.0f), b = sample(2.0f);
    // The threads hold references to the arrays and the manifest, so both are joined before the
    // round ends and a and b go away.
    std::thread first([&] { PC::write(a, manifest, folder.path(), kNoCapacity); });
    std::thread second([&] { PC::write(b, manifest, folder.path(), kNoCapacity); });
    first.join();
    second.join();
    for (const auto& name : folderNames(folder.path()))
      EXPECT_FALSE(PC::isTemporaryFileName(name)) << name;
    auto loaded = PC::load(folder.path(), manifest);
    ASSERT_TRUE(loaded) << "round " << round;
    auto w = loaded->at("a.weight");
    // All elements equal means one writer's data; a mixture of both files would give 1 and 2 as
    // minimum and maximum.
    const float lo = mx::min(w).item<float>(), hi = mx::max(w).item<float>();
    EXPECT_EQ(lo, hi);
    EXPECT_TRUE(lo == 1.0f || lo == 2.0f);
  }
}

// Another writer's file in flight stays untouched, whichever name it has; one left by a writer
// whose process is gone is removed.
TEST(PreparedCheckpoint, WriteLeavesOtherWritersFilesAlone) {
  ScratchFolder folder;
  makeCheckpoint(folder);
  // A name made by this running process, so its writer counts as alive and the file must survive
  // the clean-up.
  const std::string foreign = PC::temporaryFileName();
  writeText(folder / foreign, "in flight");
  // This name carries no process id, so nothing tells whether its writer is gone, and it has to
  // stay as well.
  writeText(folder / "prepared_checkpoint.incomplete.safetensors", "in flight");
  // No process has this id (above the kernel's pid limit).
  const std::string abandoned = "prepared_checkpoint.incomplete.2147483000-1-0.safetensors";
  writeText(folder / abandoned, "left behind");
  PC::write(sample(1.0f), PC::currentManifest(folder.path()), folder.path(), kNoCapacity);
  EXPECT_TRUE(fs::exists(folder / PC::fileName));
  EXPECT_EQ(readText(folder / foreign), "in flight");
  EXPECT_EQ(readText(folder / "prepared_checkpoint.incomplete.safetensors"), "in flight");
  EXPECT_FALSE(fs::exists(folder / abandoned));
}

}  // namespace
}  // namespace corlith::paro
