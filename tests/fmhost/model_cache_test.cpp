// The model cache: coalesced loads, the last error, suppression, removal and eviction during a
// load, and the grammar objects it keeps per model.
#include "fm-executor/model_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fm-executor/guided/grammar_error.h"
#include "fm_fakes.h"
#include "tests/guided/byte_tokenizer.h"

namespace corlith {
namespace {

using fmtest::GatedLoader;
using fmtest::makeContainer;

// Hands the gate to load() as a loader callback. The shared pointer is captured by value, so the
// gate lives as long as the callback does, and the test can block, release and inspect that same
// gate from its own thread.
ModelCache::Loader loaderOf(const std::shared_ptr<GatedLoader>& gate) {
  return [gate] { return (*gate)(); };
}

// Gets the text out of an exception pointer by rethrowing it, since the pointer offers no direct
// access to what it holds. The pointer must not be null, which is why the caller asserts
// lastError() first. An exception not derived from std::exception passes through to the caller.
std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ModelCache, EightConcurrentLoadsRunTheLoaderOnceAndShareItsContainer) {
  ModelCache cache;
  auto gate = std::make_shared<GatedLoader>();
  // Declared after the cache and the gate, so it is destroyed before them. The destructor of a
  // future from std::async waits for its task, which keeps the by-reference captures valid until
  // the last load has returned.
  std::vector<std::future<std::shared_ptr<ModelContainer>>> loads;
  for (int i = 0; i < 8; ++i) {
    loads.push_back(
        std::async(std::launch::async, [&] { return cache.load("m", false, loaderOf(gate)); }));
  }
  // Wait until the loader has been entered, so that the isDownloading() check sees a load in
  // progress rather than one that has yet to start.
  gate->waitForCalls(1);
  EXPECT_TRUE(cache.isDownloading("m"));
  gate->release();
  for (auto& f : loads) EXPECT_EQ(f.get(), gate->container());
  // The count stays at 1 however the eight threads are scheduled: a thread that arrives during the
  // load shares its result, and one that arrives after the release finds the cached container.
  EXPECT_EQ(gate->calls(), 1);
  EXPECT_TRUE(cache.hasContainer("m"));
  EXPECT_FALSE(cache.isDownloading("m"));
  // Cached now: a later load does not call its loader.
  EXPECT_EQ(cache.load("m", false, [] { return makeContainer(); }), gate->container());
}

TEST(ModelCache, AFailedLoadIsKeptAsTheLastErrorAndTheNextLoadRunsAgain) {
  ModelCache cache;
  auto gate = std::make_shared<GatedLoader>();
  gate->failWith("no weights");
  auto first =
      std::async(std::launch::async, [&] { return cache.load("m", false, loaderOf(gate)); });
  // The first load must be inside its loader before the joiner starts, otherwise the two could
  // swap roles.
  gate->waitForCalls(1);
  auto joiner =
      std::async(std::launch::async, [&] { return cache.load("m", false, loaderOf(gate)); });
  gate->release();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(joiner.get(), std::runtime_error);
  // An assertion and not an expectation, because messageOf() on the next line rethrows the pointer
  // and may not be given a null one.
  ASSERT_TRUE(cache.lastError("m"));
  EXPECT_EQ(messageOf(cache.lastError("m")), "no weights");
  EXPECT_FALSE(cache.hasContainer("m"));

  auto container = makeContainer();
  int calls = 0;
  // A stored error does not block the key: this load calls its own loader, returns that loader's
  // container, and its success clears the error, as the last check shows.
  EXPECT_EQ(cache.load("m", false,
                       [&] {
                         ++calls;
                         return container;
                       }),
            container);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(cache.lastError("m"));
}

TEST(ModelCache, SuppressionHidesOnlyTheLoadItStarted) {
  // In these rows the expected visibility follows from the starter alone. In {false, true, true}
  // the joiner asks for suppression, but the load was started openly and stays visible; in {true,
  // true, false} the starter itself asked, so it is hidden.
  struct Case {
    bool starterSuppresses;
    bool joinerSuppresses;
    bool shownAsDownloading;
  };
  for (const Case& c :
       {Case{true, true, false}, Case{false, true, true}, Case{false, false, true}}) {
    ModelCache cache;
    auto gate = std::make_shared<GatedLoader>();
    auto starter = std::async(std::launch::async,
                              [&] { return cache.load("m", c.starterSuppresses, loaderOf(gate)); });
    // This wait settles who the starter is. Without it the joiner could reach the cache first, and
    // its flag would decide the outcome.
    gate->waitForCalls(1);
    auto joiner = std::async(std::launch::async,
                             [&] { return cache.load("m", c.joinerSuppresses, loaderOf(gate)); });
    EXPECT_EQ(cache.isDownloading("m"), c.shownAsDownloading)
        << c.starterSuppresses << c.joinerSuppresses;
    gate->release();
    starter.get();
    joiner.get();
    // Both callers have returned, so nothing is in progress and the answer is false for hidden and
    // visible loads alike.
    EXPECT_FALSE(cache.isDownloading("m"));
  }
}

TEST(ModelCache, RemoveDuringALoadAnswersTheWaitersAndLeavesTheCacheEmpty) {
  ModelCache cache;
  auto gate = std::make_shared<GatedLoader>();
  auto first =
      std::async(std::launch::async, [&] { return cache.load("m", false, loaderOf(gate)); });
  gate->waitForCalls(1);
  // The removal comes while the loader is still held by the gate. The entry stops counting as
  // loading at once, without waiting for the loader to return.
  cache.remove("m");
  EXPECT_FALSE(cache.isLoading("m"));

  // A load started after the removal runs its own loader, undisturbed by the old one.
  auto second = std::make_shared<GatedLoader>();
  auto fresh =
      std::async(std::launch::async, [&] { return cache.load("m", false, loaderOf(second)); });
  // The second loader has to be running before the first is released, so that the old load
  // finishes while a new one for the same key is in flight.
  second->waitForCalls(1);
  gate->release();
  // The caller that was already waiting still gets the container it asked for, although the cache
  // no longer wants it. Getting the future also ensures that the old load has returned before the
  // state checks below.
  EXPECT_EQ(first.get(), gate->container());
  EXPECT_TRUE(gate->sawCancellation());
  // Two mistakes would show here: the old load storing its container under the key, or clearing
  // the loading entry that now belongs to the second load.
  EXPECT_FALSE(cache.hasContainer("m"));
  EXPECT_TRUE(cache.isLoading("m"));

  second->release();
  EXPECT_EQ(fresh.get(), second->container());
  // The loader passed here would make a different container, so equality shows that the second
  // load's result was cached and the first one's was not.
  EXPECT_EQ(cache.load("m", false, [] { return makeContainer(); }), second->container());
}

TEST(ModelCache, ARemovedFailingLoadRecordsNoError) {
  ModelCache cache;
  auto gate = std::make_shared<GatedLoader>();
  gate->failWith("late");
  auto first =
      std::async(std::launch::async, [&] { return cache.load("m", false, loaderOf(gate)); });
  gate->waitForCalls(1);
  // Removing before the release makes the failure arrive for an entry that is already gone. The
  // waiter still receives the exception, but it must not become the last error of a key that was
  // removed.
  cache.remove("m");
  gate->release();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_FALSE(cache.lastError("m"));
}

TEST(ModelCache, EvictAllCancelsEveryLoadAndForgetsEverything) {
  ModelCache cache;
  // Sets up different states for one eviction: a finished container with token biases, a visible
  // load, and below them a load started with suppression.
  cache.load("cached", false, [] { return makeContainer(); });
  test_guided::ByteTokenizer tokenizer;
  cache.makeTokenizerBias("cached", tokenizer);
  auto a = std::make_shared<GatedLoader>();
  auto b = std::make_shared<GatedLoader>();
  auto loadA = std::async(std::launch::async, [&] { return cache.load("a", false, loaderOf(a)); });
  auto loadB = std::async(std::launch::async, [&] { return cache.load("b", true, loaderOf(b)); });
  // Both loaders must be running before evictAll(), or there would be no load in progress for it
  // to cancel.
  a->waitForCalls(1);
  b->waitForCalls(1);
  cache.evictAll();
  a->release();
  b->release();
  // The evicted loads return normally to their callers. Waiting for them first means the checks
  // below also catch a container stored late, after the eviction.
  loadA.get();
  loadB.get();
  EXPECT_TRUE(a->sawCancellation());
  EXPECT_TRUE(b->sawCancellation());
  for (const char* key : {"cached", "a", "b"}) {
    EXPECT_FALSE(cache.hasContainer(key)) << key;
    EXPECT_FALSE(cache.isLoading(key)) << key;
  }
  auto bias = cache.makeTokenizerBias("cached", tokenizer);
  EXPECT_EQ(bias.use_count(), 2);  // a new object, held by the cache and by this test only
}

TEST(ModelCache, TokenBiasesAndGrammarTokenizersAreBuiltOncePerModel) {
  ModelCache cache;
  test_guided::ByteTokenizer tokenizer;
  auto bias = cache.makeTokenizerBias("m", tokenizer);
  // Shared pointers compare by address, so this asks for the very same object and not merely an
  // equal one.
  EXPECT_EQ(cache.makeTokenizerBias("m", tokenizer), bias);
  EXPECT_EQ(bias->closing.size(), bias->whitespace.size());
  EXPECT_FALSE(bias->whitespaceTokenIDs.empty());

  auto grammar = cache.makeGrammarTokenizer("m", tokenizer);
  EXPECT_EQ(cache.makeGrammarTokenizer("m", tokenizer), grammar);
  EXPECT_EQ(grammar->stopTokenIds(), std::vector<int32_t>{test_guided::kEndToken});

  cache.remove("m");
  // The test still holds the old object through `bias`, so its address cannot be reused and a
  // different pointer really means a rebuilt object.
  EXPECT_NE(cache.makeTokenizerBias("m", tokenizer), bias);
  EXPECT_FALSE(cache.hasCachedGrammarTokenizer("other"));
}

TEST(ModelCache, ATokenizerWithoutAnEndTokenGivesAGrammarTokenizerEndingAtZero) {
  // Differs from the byte tokenizer just in reporting no end token. The grammar tokenizer still
  // needs a stop token, and the expected list shows that it falls back to id 0.
  struct NoEnd : test_guided::ByteTokenizer {
    std::optional<std::string> eosToken() const override { return std::nullopt; }
  };
  ModelCache cache;
  NoEnd tokenizer;
  EXPECT_EQ(cache.makeGrammarTokenizer("m", tokenizer)->stopTokenIds(), std::vector<int32_t>{0});
}

TEST(ModelCache, ConstraintsAreCompiledForEveryCallWithoutAForkingEngine) {
  ModelCache cache;
  auto tokenizer = std::make_shared<test_guided::ByteTokenizer>();
  auto grammar = cache.makeGrammarTokenizer("m", *tokenizer);
  const std::string schema =
      R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})";
  // Identical arguments on purpose: if results were shared per model and schema, these two calls
  // would return the same pointer.
  auto first = cache.makeConstraint("m", ConstraintKind::json, schema, grammar, tokenizer, true);
  auto second = cache.makeConstraint("m", ConstraintKind::json, schema, grammar, tokenizer, true);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  // Nothing was kept as a template from the two compilations, which fits their being compiled
  // separately.
  EXPECT_EQ(cache.constraintTemplateCount(), 0u);
  // Each has a matcher of its own: "{" moves only the first, which then refuses another "{".
  EXPECT_NO_THROW(first->commitToken('{'));
  // After the opening brace the schema's object needs the key "a", so a second brace cannot
  // follow. The second constraint still accepts its first brace, which it would not do if the two
  // shared a position.
  EXPECT_THROW(first->commitToken('{'), GrammarError);
  EXPECT_NO_THROW(second->commitToken('{'));

  try {
    // The source breaks off before it is valid JSON, so compilation itself must throw. FAIL()
    // covers the case where it returns normally.
    cache.makeConstraint("m", ConstraintKind::json, "{not json", grammar, tokenizer, true);
    FAIL() << "compiled a broken schema";
  } catch (const GrammarError& e) {
    EXPECT_EQ(e.kind(), GrammarError::Kind::invalidJSONSchema);
  }
}

// A compile that has not finished holds nothing of the cache: while one waits inside its
// compiler, another model's grammar tokenizer, biases and a constraint are all served.
TEST(ModelCache, ACompilationInProgressLetsEveryOtherCallThrough) {
  ModelCache cache;
  auto tokenizer = std::make_shared<test_guided::ByteTokenizer>();
  auto grammar = cache.makeGrammarTokenizer("slow", *tokenizer);
  // `entered` tells the test that the slow compilation has begun, and `release` lets it go on.
  // Together they hold the compiler at a known point without sleeping.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  const std::string slowSchema = R"({"type":"integer"})";
  cache.setConstraintCompiler([&](ConstraintKind kind, std::shared_ptr<const GrammarTokenizer> t,
                                  const std::string& source, bool fastForward,
                                  std::shared_ptr<const Tokenizer> host) {
    // Just the slow schema stops here; others, such as the boolean one below, go straight to the
    // real compiler. A promise can be set once, so compiling the slow schema a second time would
    // throw std::future_error.
    if (source == slowSchema) {
      entered.set_value();
      released.wait();
    }
    return ModelCache::compileConstraint(kind, std::move(t), source, fastForward, std::move(host));
  });
  auto slow = std::async(std::launch::async, [&] {
    return cache.makeConstraint("slow", ConstraintKind::json, slowSchema, grammar, tokenizer, true);
  });
  entered.get_future().wait();
  // If the compilation held a lock that these calls need, the test would hang here, because the
  // release comes after them.
  auto otherGrammar = cache.makeGrammarTokenizer("other", *tokenizer);
  EXPECT_TRUE(cache.makeTokenizerBias("other", *tokenizer));
  EXPECT_TRUE(cache.makeConstraint("other", ConstraintKind::json, R"({"type":"boolean"})",
                                   otherGrammar, tokenizer, true));
  EXPECT_TRUE(cache.hasCachedGrammarTokenizer("slow"));
  // Proves that the calls above were served during the compilation and not after it. A zero wait
  // just polls the state, and a launch::async task never reports itself as deferred.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Must come before slow.get(), which would otherwise wait forever. The checks above are
  // expectations for the same reason: an early return would leave the destructor of `slow` waiting
  // on a compiler that nobody releases.
  release.set_value();
  EXPECT_TRUE(slow.get());
  // The compiler callback refers to locals of this test, and the cache, declared first, outlives
  // them. Clearing it leaves no dangling references behind.
  cache.setConstraintCompiler(nullptr);
}

}  // namespace
}  // namespace corlith
