// The session's cache operations: status, clear, the runtime report and saving a prompt cache
// that restores a session which continues identically.
#include <gtest/gtest.h>

#include "runtime/cache/config/kv_cache_configuration_error.h"
#include "runtime/cache/prompt/prompt_cache_file.h"
#include "runtime/generation/generation_executor.h"
#include "runtime/input/chat_session.h"
#include "runtime/input/chat_session_error.h"
#include "runtime/loading/language_model.h"
#include "session_support.h"

namespace corlith {
namespace {

using namespace session_test;

// Stands for settings that differ from a default KVCacheConfiguration, which is what the
// changed-settings check needs.
KVCacheConfiguration bounded() {
  KVCacheConfiguration c;
  c.capacity = KVCacheConfiguration::Capacity(64, 4);
  return c;
}

// Files are read on the generation executor: the arrays they give are bound to its thread.
PromptCacheSnapshot readSnapshot(const std::filesystem::path& path) {
  return sharedGenerationExecutor()->sync([&] { return loadPromptCacheSnapshot(path.string()); });
}

const char* kNoCache =
    "No KV cache is available. Call respond() or streamResponse() before saveCache(to:).";

class SessionCache : public ::testing::Test {
 protected:
  test_support::ScratchFolder scratch;
  // Built from scratch, so it must be declared after it: members are initialized in the order of
  // declaration. Each test gets a fresh folder and model, which lets tokensSeen start from 0.
  LoadedModel model = loadScripted(scratch);
};

TEST_F(SessionCache, NewAndHistorySessionsHaveNoCache) {
  ChatSession fresh(model.container, std::nullopt, options());
  ChatSession withHistory(model.container, std::nullopt,
                          std::vector<Chat::Message>{Chat::Message::user("hello")}, options());
  // Passing a history does not feed it: until the first turn both sessions only have a plan. The
  // plan already knows its one layer, but the token count is absent rather than 0.
  for (ChatSession* session : {&fresh, &withHistory}) {
    auto status = session->cacheStatus();
    EXPECT_EQ(status.phase, KVCacheStatus::Phase::planned);
    EXPECT_FALSE(status.processedTokenCount);
    EXPECT_EQ(status.layers.size(), 1u);
    EXPECT_FALSE(session->kvCacheRuntimeReport());
    auto e = thrown<ChatSessionError>([&] { session->saveCache(scratch / "x.safetensors"); });
    EXPECT_EQ(e.caseName(), "noCacheAvailable");
    EXPECT_EQ(e.message(), kNoCache);
  }
  EXPECT_EQ(model.tokensSeen(), 0);  // nothing was built or fed
}

TEST_F(SessionCache, StatusAfterATurnAndAfterClear) {
  ChatSession session(model.container, std::nullopt, options());
  session.respond("hello");
  auto status = session.cacheStatus();
  EXPECT_EQ(status.phase, KVCacheStatus::Phase::realized);
  EXPECT_EQ(status.processedTokenCount, 4);
  // No KV-cache settings: no report.
  EXPECT_FALSE(session.kvCacheRuntimeReport());
  // Clearing takes the session back to the planned phase, so saving fails with the same text as
  // for a session that was never used.
  session.clear();
  EXPECT_EQ(session.cacheStatus().phase, KVCacheStatus::Phase::planned);
  EXPECT_EQ(
      thrown<ChatSessionError>([&] { session.saveCache(scratch / "x.safetensors"); }).message(),
      kNoCache);
}

TEST_F(SessionCache, RuntimeReportFollowsTheSettings) {
  auto parameters = greedy();
  // A default configuration still counts as a setting. It is enough to get a report, unlike the
  // unset one in the test before.
  parameters.kvCache = KVCacheConfiguration{};
  ChatSession session(model.container, std::nullopt, options(parameters));
  session.respond("hello");
  auto report = session.kvCacheRuntimeReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->requestedConfiguration, KVCacheConfiguration{});
  EXPECT_EQ(report->processedTokenCount, 4);
  EXPECT_EQ(report->layers.size(), 1u);

  // The cache was built under the default configuration, so after this change a report would
  // describe settings it does not have. The error carries both: the old ones as previous, the new
  // ones as requested.
  session.generateParameters.kvCache = bounded();
  auto e = thrown<ChatSessionError>([&] { session.kvCacheRuntimeReport(); });
  EXPECT_EQ(e.caseName(), "kvCacheConfigurationChanged");
  EXPECT_EQ(e.previous(), KVCacheConfiguration{});
  EXPECT_EQ(e.requested(), bounded());
  EXPECT_EQ(session.cacheStatus().phase,
            KVCacheStatus::Phase::realized);  // unchanged by the failure
  // Without a cache there is nothing left to contradict the new settings, so the report is merely
  // absent instead of an error.
  session.clear();
  EXPECT_FALSE(session.kvCacheRuntimeReport());

  // Contradicting settings fail before the state is looked at.
  session.generateParameters.kvBits = 4;
  // The session was just cleared, so looking at the state first would return an empty report;
  // kvBits next to kvCache has to throw before that.
  EXPECT_THROW(session.kvCacheRuntimeReport(), KVCacheConfigurationError);
}

TEST_F(SessionCache, InvalidSettingsStillRestoreWithTheDisabledPlan) {
  // Sets kvCache and kvBits together, the pair that makes kvCacheRuntimeReport throw in the test
  // above. Restoring from a cache must still work, with no requested configuration or source in
  // the status.
  auto parameters = greedy();
  parameters.kvCache = KVCacheConfiguration{};
  parameters.kvBits = 4;
  auto cache = sharedGenerationExecutor()->sync([&] {
    return model.container->perform([](ModelContext& c) { return c.model->newCache(nullptr); });
  });
  ChatSession session(model.container, std::nullopt, cache, std::nullopt, options(parameters));
  auto status = session.cacheStatus();
  EXPECT_EQ(status.phase, KVCacheStatus::Phase::realized);
  EXPECT_FALSE(status.requestedConfiguration);
  EXPECT_FALSE(status.requestSource);
}

// The tiny Llama: a session restored from the saved file continues exactly as the original.
TEST(SessionCacheFile, SaveRestoresASessionThatContinuesIdentically) {
  test_support::ScratchFolder scratch;
  auto model = loadTinyLlama(scratch);
  // The cache is created on the generation executor, the thread its arrays are later used on.
  auto cache = sharedGenerationExecutor()->sync([&] {
    return model.container->perform([](ModelContext& c) { return c.model->newCache(nullptr); });
  });
  ChatSession original(model.container, std::nullopt, cache, std::nullopt, options(greedy(6)));
  original.respond("w10 w20 w30");
  auto path = scratch / "session.safetensors";
  original.saveCache(path);
  // Taken before the original goes on, because its count grows with the next turn; the restored
  // session must start from this value.
  auto held = original.cacheStatus().processedTokenCount;

  auto snapshot = readSnapshot(path);
  EXPECT_TRUE(snapshot.metadata.empty());
  ChatSession restored(model.container, std::nullopt, snapshot, options(greedy(6)));
  EXPECT_EQ(restored.cacheStatus().processedTokenCount, held);

  // Both sessions get the same prompt under greedy settings with the same limit of 6, so equal
  // caches must lead to equal text and equal token counts.
  std::string expected = original.respond("w40 w50");
  EXPECT_EQ(restored.respond("w40 w50"), expected);
  EXPECT_EQ(restored.cacheStatus().processedTokenCount, original.cacheStatus().processedTokenCount);
  // A different cache gives a different continuation, so the comparison above means something.
  ChatSession empty(model.container, std::nullopt, options(greedy(6)));
  EXPECT_NE(empty.respond("w40 w50"), expected);
}

TEST(SessionCacheFile, SavingARestoredSessionWritesItsCachesWithEmptyMetadata) {
  test_support::ScratchFolder scratch;
  auto model = loadTinyLlama(scratch);
  ChatSession first(model.container, std::nullopt, options(greedy(3)));
  first.respond("w10");
  first.saveCache(scratch / "a.safetensors");
  auto snapshot = readSnapshot(scratch / "a.safetensors");
  // Added only to the snapshot in memory. The restored session must not carry it into the file it
  // writes.
  snapshot.metadata["note"] = "kept out";
  ChatSession restored(model.container, std::nullopt, snapshot, options(greedy(3)));
  // Saved without a turn in between: a restored cache is enough for saveCache, unlike the history
  // in the first test.
  restored.saveCache(scratch / "b.safetensors");
  auto again = readSnapshot(scratch / "b.safetensors");
  EXPECT_TRUE(again.metadata.empty());
  ASSERT_EQ(again.cache.size(), snapshot.cache.size());
  // Restoring the second file gives the token count of the first session, so two rounds of saving
  // and loading lose none of the position.
  EXPECT_EQ(ChatSession(model.container, std::nullopt, again, options())
                .cacheStatus()
                .processedTokenCount,
            first.cacheStatus().processedTokenCount);
}

}  // namespace
}  // namespace corlith
