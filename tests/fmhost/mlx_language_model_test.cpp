// The model value: its cache key and executor identity, the container loader's progress
// records, warm-up and prewarm, availability and free disk space.
#include "fm-executor/mlx_language_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fm-executor/device_services.h"
#include "fm-executor/download_progress.h"
#include "fm-executor/model_cache.h"
#include "fm-executor/volume_capacity.h"
#include "fm_fakes.h"
#include "platform/concurrency/main_actor.h"
#include "platform/fm/custom_model/language_model_executor.h"
#include "platform/log/log.h"
#include "tests/guided/byte_tokenizer.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
using fmtest::GatedLoader;
using fmtest::makeContainer;
using Availability = MLXLanguageModel::Availability;
using Reason = MLXLanguageModel::UnavailableReason;

// Counts the device calls; installed for the whole program so the run-once cache limit is seen.
struct FakeDevice : DeviceServices {
  // Guards the recorded limits and the count, since loads and warm-ups call the device from
  // threads other than the test's.
  std::mutex mutex;
  std::vector<size_t> cacheLimits;
  int synchronizations = 0;
  bool hasDevice = true;
  void setCacheLimit(size_t bytes) override {
    std::lock_guard lock(mutex);
    cacheLimits.push_back(bytes);
  }
  void synchronizeStream() override {
    std::lock_guard lock(mutex);
    ++synchronizations;
  }
  bool hasDefaultDevice() override { return hasDevice; }
};

// A static inside the function is made on first use, so it does not depend on the order in which
// the program's globals are set up. One device serves every test, so its records add up across
// them.
std::shared_ptr<FakeDevice>& device() {
  static auto d = std::make_shared<FakeDevice>();
  return d;
}

struct InstallFakeDevice : ::testing::Environment {
  void SetUp() override { installDeviceServices(device()); }
};
// The variable exists only so that registration happens before main; the environment's SetUp then
// runs before the first test. The test framework takes ownership of the pointer and deletes it.
const auto* const fakeDeviceEnvironment =
    ::testing::AddGlobalTestEnvironment(new InstallFakeDevice);

// A fresh folder under the test's temporary directory, removed afterwards.
struct TempFolder {
  // The process ID and the test's name keep parallel runs and other tests out of this folder. The
  // name is read from the running test, so a TempFolder can only be made inside one.
  fs::path root =
      fs::temp_directory_path() / ("fmhost-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempFolder() { fs::create_directories(root); }
  ~TempFolder() {
    std::error_code ec;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    fs::remove_all(root, ec);
  }
};

// The location function gives `folder` for any ID it is asked about, so checks for files look
// there, while the containers come from `load` alone.
MLXLanguageModel makeModel(fs::path folder, MLXLanguageModel::Load load,
                           std::vector<MLXLanguageModel::Capability> capabilities = {}) {
  return MLXLanguageModel(
      ModelConfiguration::directory(folder), std::move(capabilities),
      ModelConfigurationResolver::defaultResolver(),
      [folder](const std::string&) { return folder; }, std::move(load));
}

MLXLanguageModel::Load gatedLoad(std::shared_ptr<GatedLoader> gate) {
  // The closure shares ownership of the gate, so the gate lives as long as the model that may call
  // it. It passes no progress on.
  return [gate](const ModelConfiguration&, const MLXLanguageModel::ProgressHandler&) {
    return (*gate)();
  };
}

struct EvictAfter : ::testing::Test {
  // The container cache belongs to the class, not to a model value, so containers and failures
  // would otherwise carry over from one test into the next.
  void TearDown() override { MLXLanguageModel::evictAll(); }
};

using MLXLanguageModelTest = EvictAfter;

TEST_F(MLXLanguageModelTest, FoldersNamedAlikeKeepTheirOwnContainersUnderOneModelID) {
  int loadsA = 0, loadsB = 0;
  auto a = makeModel("/a/models/m", [&](const ModelConfiguration&, const auto&) {
    ++loadsA;
    return makeContainer();
  });
  auto b = makeModel("/b/models/m", [&](const ModelConfiguration&, const auto&) {
    ++loadsB;
    return makeContainer();
  });
  // This spelling of the path has an extra "." and a closing slash, yet has to give the same cache
  // key as the first model. Its loader throws, so a missed cache entry would fail the test.
  auto aAgain =
      makeModel("/a/models/./m/",
                [](const ModelConfiguration&, const auto&) -> std::shared_ptr<ModelContainer> {
                  throw std::runtime_error("not called: the container is cached");
                });
  EXPECT_EQ(a.modelID(), "models/m");
  EXPECT_EQ(b.modelID(), "models/m");
  EXPECT_EQ(a.cacheKey(), "/a/models/m");
  EXPECT_EQ(aAgain.cacheKey(), "/a/models/m");

  auto containerA = a.loadContainer();
  auto containerB = b.loadContainer();
  EXPECT_NE(containerA, containerB);
  EXPECT_EQ(aAgain.loadContainer(), containerA);
  EXPECT_EQ(loadsA, 1);
  EXPECT_EQ(loadsB, 1);
  // The executor is still the model id's: the framework may serve both with one executor.
  EXPECT_EQ(a.executorConfiguration(), b.executorConfiguration());
}

// Capabilities take no part in the identity: a model with vision and one without share a
// configuration, and so must share its hash as well.
TEST_F(MLXLanguageModelTest, ExecutorConfigurationsCompareAndHashByModelID) {
  auto load = [](const ModelConfiguration&, const auto&) { return makeContainer(); };
  auto hub = [&](std::string id, std::vector<MLXLanguageModel::Capability> caps) {
    return MLXLanguageModel(
        ModelConfiguration::hub(std::move(id)), std::move(caps),
        ModelConfigurationResolver::defaultResolver(),
        [](const std::string&) { return fs::path("/nowhere"); }, load);
  };
  auto x = hub("org/x", {});
  auto xVision = hub("org/x", {MLXLanguageModel::Capability::vision});
  auto y = hub("org/y", {});
  std::hash<MLXLanguageModel::Executor::Configuration> hash;
  EXPECT_EQ(x.executorConfiguration(), xVision.executorConfiguration());
  EXPECT_EQ(hash(x.executorConfiguration()), hash(xVision.executorConfiguration()));
  EXPECT_FALSE(x.executorConfiguration() == y.executorConfiguration());
  EXPECT_EQ(MLXLanguageModel::Executor::make(y.executorConfiguration()).modelID(), "org/y");
}

// The updates the shared progress view applied for one model id, as "kind:loadID".
struct ProgressLog {
  std::string modelID;
  std::vector<DownloadProgressUpdate> updates;
  int token = 0;
  // The observer captures this object, so a log must not be copied or moved. The token is kept for
  // the destructor, which has to remove the observer before the vector it writes to is gone.
  explicit ProgressLog(std::string id) : modelID(std::move(id)) {
    token = mainActor().sync([this] {
      return MLXDownloadProgress::shared().addObserver([this](const DownloadProgressUpdate& u) {
        // The view is shared by the whole program, so updates of other models are left out here.
        if (u.modelID == modelID) updates.push_back(u);
      });
    });
  }
  // Waits until the updates pushed so far are applied.
  std::vector<DownloadProgressUpdate> settled() {
    // The empty job is queued behind the updates already pushed, so they have been applied when it
    // returns. The vector is then copied on the main actor, where the observer writes it.
    mainActor().sync([] {});
    return mainActor().sync([this] { return updates; });
  }
  ~ProgressLog() {
    mainActor().sync([this] { MLXDownloadProgress::shared().removeObserver(token); });
  }
};

TEST_F(MLXLanguageModelTest, EveryLoadIsBracketedByStartAndEndRecordsOfOneFreshLoadID) {
  for (bool fails : {false, true}) {
    std::string folder = fails ? "/records/fails" : "/records/loads";
    ProgressLog log(fails ? "records/fails" : "records/loads");
    auto model = makeModel(
        folder, [&](const ModelConfiguration&, const MLXLanguageModel::ProgressHandler& progress) {
          // Progress is reported before the failure, so a failing load leaves the same three
          // records as a good one.
          progress(DownloadProgress{10, 100});
          if (fails) throw std::runtime_error("download failed");
          return makeContainer();
        });
    if (fails) {
      EXPECT_THROW(model.loadContainer(), std::runtime_error);
      // The second call runs the loader again, because a failure is not kept as a result.
      EXPECT_THROW(model.loadContainer(), std::runtime_error);
    } else {
      model.loadContainer();
      // Without the eviction the second call would be served from the cache, and three updates
      // would be missing below.
      model.evict();
      model.loadContainer();
    }
    auto updates = log.settled();
    // Two loads of three updates each: indexes 0 to 2 are the first load's start, progress and
    // end, and 3 to 5 the second's.
    ASSERT_EQ(updates.size(), 6u) << fails;
    for (size_t run = 0; run < 2; ++run) {
      const auto& start = updates[run * 3];
      EXPECT_EQ(start.kind, DownloadProgressUpdate::Kind::started);
      EXPECT_EQ(updates[run * 3 + 1].kind, DownloadProgressUpdate::Kind::progress);
      EXPECT_EQ(updates[run * 3 + 2].kind, DownloadProgressUpdate::Kind::ended);
      EXPECT_EQ(updates[run * 3 + 1].loadID, start.loadID);
      EXPECT_EQ(updates[run * 3 + 2].loadID, start.loadID);
      EXPECT_EQ(start.loadID.size(), 36u);
    }
    EXPECT_NE(updates[0].loadID, updates[3].loadID);
  }
  // However many loads ran, the buffer cache was capped once, at 256 MiB.
  std::lock_guard lock(device()->mutex);
  // 256 × 1024 × 1024 = 268,435,456. The list must hold exactly one entry, although this test
  // alone has run the loader four times.
  EXPECT_EQ(device()->cacheLimits, std::vector<size_t>{268'435'456});
}

TEST_F(MLXLanguageModelTest, AvailabilityFollowsTheDeviceTheLoadsAndTheFiles) {
  TempFolder temp;
  fs::path folder = temp.root / "models" / "m";
  auto gate = std::make_shared<GatedLoader>();
  auto model = makeModel(folder, gatedLoad(gate));

  EXPECT_EQ(model.availability(), Availability::unavailable(Reason::modelNotDownloaded));
  device()->hasDevice = false;
  // The missing device is reported ahead of the missing files, which are still absent at this
  // point.
  EXPECT_EQ(model.availability(), Availability::unavailable(Reason::deviceNotCapable));
  device()->hasDevice = true;

  // A preload of a model without its files shows as downloading, and a failure is kept.
  gate->failWith("offline");
  // The preload blocks at the gate, so it needs its own thread. Waiting for the first call makes
  // sure the load is under way before the availability is read.
  auto preload = std::async(std::launch::async, [&] { model.preload(); });
  gate->waitForCalls(1);
  EXPECT_EQ(model.availability(), Availability::downloading());
  EXPECT_FALSE(model.isAvailable());
  // The gate has to open before the future is asked for its result, or both threads would wait
  // forever. `get` then rethrows the loader's error here.
  gate->release();
  EXPECT_THROW(preload.get(), std::runtime_error);
  EXPECT_EQ(model.availability(), Availability::unavailable(Reason::downloadFailed));

  // Files present: available, the failure notwithstanding.
  fs::create_directories(folder);
  // Writing this file is enough for the model to count as present; no container has been loaded.
  std::ofstream(folder / "config.json") << "{}";
  EXPECT_TRUE(model.modelExistsOnDisk());
  EXPECT_EQ(model.availability(), Availability::available());
  EXPECT_TRUE(model.isAvailable());

  // After removal, a model without files is not downloaded again.
  fs::remove(folder / "config.json");
  // Files on disk only hid the recorded failure, so it shows again once they are gone. It takes
  // the eviction below to clear it.
  EXPECT_EQ(model.availability(), Availability::unavailable(Reason::downloadFailed));
  model.evict();
  EXPECT_EQ(model.availability(), Availability::unavailable(Reason::modelNotDownloaded));
}

TEST_F(MLXLanguageModelTest, WarmUpOfAModelOnDiskIsNoDownloadAndGeneratesOneToken) {
  TempFolder temp;
  fs::path folder = temp.root / "org" / "warm";
  fs::create_directories(folder);
  std::ofstream(folder / "config.json") << "{}";

  auto processor = std::make_shared<testing::RecordingProcessor>();
  std::vector<int64_t> maxTokens;
  // Stands in for generation: it records the token limit, checks that no tools were passed, and
  // returns a stream that already holds one chunk and its end, so a reader does not wait for more.
  GenerationStarter starter = [&](const ModelContext&, const LMInput&, const GenerateParameters& p,
                                  const std::optional<std::vector<ToolSpec>>& tools,
                                  const std::shared_ptr<WiredMemoryTicket>&) {
    // A limit that was not set is recorded as -1, which keeps it apart from the 1 expected below.
    maxTokens.push_back(p.maxTokens.value_or(-1));
    EXPECT_FALSE(tools);
    auto [stream, out] = AsyncStream<Generation>::make();
    out.yield(Generation::chunk("x"));
    out.finish();
    return std::move(stream);
  };
  auto container = std::make_shared<ModelContainer>(
      ModelContext(ModelConfiguration::directory(folder), std::make_shared<testing::FakeModel>(),
                   processor, std::make_shared<test_guided::ByteTokenizer>()),
      starter);
  auto gate = std::make_shared<GatedLoader>(container);
  auto model = makeModel(folder, gatedLoad(gate));

  int syncsBefore;
  {
    // The count is read under a lock of its own scope. Held any longer, the lock would block the
    // warm-up in `synchronizeStream`, and the test would then wait for it forever.
    std::lock_guard lock(device()->mutex);
    syncsBefore = device()->synchronizations;
  }
  auto warm = std::async(std::launch::async, [&] { model.warmUp(); });
  gate->waitForCalls(1);
  // The load is still held at the gate, yet the model is available rather than downloading,
  // because its files are on disk.
  EXPECT_EQ(model.availability(), Availability::available());
  gate->release();
  // Waits for the warm-up to finish and passes on any error it threw; only then are the recorded
  // values read.
  warm.get();

  EXPECT_EQ(maxTokens, std::vector<int64_t>{1});
  std::vector<UserInput> received = processor->received();
  ASSERT_EQ(received.size(), 1u);
  const auto* chat = received[0].prompt().asChat();
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->messages.size(), 1u);
  EXPECT_EQ(chat->messages[0].role, Chat::Message::Role::user);
  EXPECT_EQ(chat->messages[0].content, "warmup");
  // Warm-up leaves a grammar tokenizer in the cache too, stored under the cache key, which is the
  // folder's path, and not under the model ID.
  EXPECT_TRUE(MLXLanguageModel::cache().hasCachedGrammarTokenizer(model.cacheKey()));
  std::lock_guard lock(device()->mutex);
  // Compared with the earlier count and not with a fixed number, since other tests use the same
  // device.
  EXPECT_GT(device()->synchronizations, syncsBefore);
}

TEST_F(MLXLanguageModelTest, AFailingPrewarmIsOnlyLoggedAndTheNextLoadTriesAgain) {
  log::CapturingSink sink;
  auto gate = std::make_shared<GatedLoader>();
  gate->failWith("weights are corrupt");
  auto model = makeModel("/prewarm/org/broken", gatedLoad(gate));
  fm::custom::LanguageModelHost<MLXLanguageModel> framework;
  // The gate is closed here, so a prewarm that loaded on this thread would never return.
  framework.prewarm(model, fm::custom::Transcript());  // returns while the load is held back
  gate->waitForCalls(1);
  gate->release();

  std::string line;
  // The failure is logged from another thread, so the sink is polled, for at most 2000 × 5 ms, or
  // about ten seconds, and left as soon as the line is found.
  for (int i = 0; i < 2000 && line.empty(); ++i) {
    for (const auto& r : sink.records()) {
      if (r.category == "Prewarm" && r.level == log::Level::error) line = r.message;
    }
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(line, "MLX prewarm failed for org/broken: weights are corrupt");
  EXPECT_THROW(model.loadContainer(), std::runtime_error);
  // The gate stays open once released, so the second load fails at once. Two calls show that the
  // failed prewarm left nothing behind to stop a new attempt.
  EXPECT_EQ(gate->calls(), 2);
}

// Free space as the fake volume reports it, for the path it was asked about.
struct FakeVolume : VolumeCapacity {
  std::vector<fs::path> asked;
  std::optional<int64_t> answer = 123'456;
  std::optional<int64_t> availableCapacityForImportantUsage(const fs::path& path) override {
    asked.push_back(path);
    return answer;
  }
};

TEST_F(MLXLanguageModelTest, FreeSpaceOfAMissingFolderIsReadAtItsNearestExistingParent) {
  TempFolder temp;
  auto volume = std::make_shared<FakeVolume>();
  installVolumeCapacity(volume);
  auto model = makeModel(temp.root / "not" / "yet" / "there",
                         [](const ModelConfiguration&, const auto&) { return makeContainer(); });
  EXPECT_EQ(model.freeDiskSpaceBytes(), 123'456);
  // A volume that gives no figure must lead to an absent value, not to zero.
  volume->answer.reset();
  EXPECT_EQ(model.freeDiskSpaceBytes(), std::nullopt);
  EXPECT_EQ(freeDiskSpaceBytes("/no-such-root-folder/x"), std::nullopt);
  // This has to come before the last check, which would otherwise ask the fake, whose answer is
  // now empty.
  installVolumeCapacity(nullptr);
  // None of "not", "yet" and "there" exists, so both reads through the model climb to the
  // temporary folder; the third path has no existing parent below the root, so the root is asked.
  EXPECT_EQ(volume->asked, (std::vector<fs::path>{temp.root, temp.root, "/"}));
  // The statvfs reader gives a figure for a folder that exists.
  EXPECT_TRUE(freeDiskSpaceBytes(temp.root).has_value());
}

}  // namespace
}  // namespace corlith
