/*
 * Tests saving and loading of prompt caches as safetensors files, together with the restoring of
 * single cache layers from their arrays and metadata strings. Valid caches go through a full round
 * trip, and are also read back raw to pin the key layout. Hand-made maps, header bytes and random
 * edits then skip the writer, so that the reader's own checks have to catch bad input as a
 * `KVCacheError`. File tests share a fixture that gives them a private directory, and several of
 * them count its entries to prove that no temporary file stays behind.
 */
#include "runtime/cache/prompt/prompt_cache_file.h"

#include <gtest/gtest.h>
#include <mlx/io.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "runtime/cache/arrays_cache.h"
#include "runtime/cache/cache_list.h"
#include "runtime/cache/chunked_kv_cache.h"
#include "runtime/cache/kv_cache_error.h"
#include "runtime/cache/mamba_cache.h"
#include "runtime/cache/prompt/cache_restoration.h"
#include "runtime/cache/quantized_kv_cache.h"
#include "runtime/cache/rotating_kv_cache.h"
#include "support.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;
using test::simpleWith;
using test::tokens;
namespace mx = mlx::core;
using Tensors = std::unordered_map<std::string, mx::array>;
using Flat = std::unordered_map<std::string, std::string>;

// The directory name joins the process id and the test name, so tests running in parallel do not
// touch each other's files. It has to start out empty because some tests expect exactly one entry
// in it.
class PromptCacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corlith-prompt-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name = "cache.safetensors") const {
    return (dir_ / name).string();
  }
  fs::path dir_;
};

// A size mismatch ends only this helper, since a fatal assertion just returns from the function it
// is in; the calling test carries on. The size check has to come first because the loop indexes
// both vectors by the length of `a`.
void expectSameArrays(const std::vector<mx::array>& a, const std::vector<mx::array>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].shape(), b[i].shape());
    EXPECT_TRUE(mx::array_equal(a[i], b[i]).item<bool>()) << i;
  }
}

// Only `KVCacheError` is caught, so an exception of another type leaves the helper and fails the
// test. The message must match in full.
void expectKVError(const std::function<void()>& body, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "expected: " << message;
  } catch (const KVCacheError& e) {
    EXPECT_EQ(e.message(), message);
  }
}

// Builds one cache of each kind in a state that is awkward to store. The order is part of the
// contract: the continuation test picks the simple, rotating and chunked caches by their indices
// 0, 1 and 3.
std::vector<std::shared_ptr<KVCache>> everyKind() {
  auto rotating = std::make_shared<RotatingKVCache>(8, 2);
  // Three updates of 4 tokens make 12, more than the ring's size of 8, so it is stored after old
  // entries have been overwritten.
  for (int i = 0; i < 3; ++i) {
    auto [k, v] = tokens(4, 16);
    rotating->update(k, v);
  }
  rotating->setCapacityOrigin(RotatingKVCache::CapacityOrigin::requested);
  // The head size of 64 is divisible by the group size of 64, which quantization needs.
  auto quantized = simpleWith(12, 64)->toQuantized(64, 4);
  auto chunked = std::make_shared<ChunkedKVCache>(8);
  {
    // Twelve tokens exceed the chunk size of 8, so trimming the front has something to drop.
    auto [k, v] = tokens(12, 16);
    chunked->update(k, v);
    chunked->maybeTrimFront();
  }
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(0, mx::ones({1, 3, 8}));
  mamba->setSlot(1, mx::zeros({1, 2, 4, 4}));
  auto arrays = std::make_shared<ArraysCache>(3);
  // Slots 0 and 1 stay empty, so the file has to record which slot the single array belongs to.
  arrays->setSlot(2, mx::full({2, 2}, 7.f));
  // The first child has no arrays and the second has some, which checks that arrays are handed
  // back to the right child.
  auto list = CacheList::of(std::make_shared<MambaCache>(), simpleWith(5, 16));
  return {simpleWith(6, 16),
          rotating,
          quantized,
          chunked,
          mamba,
          arrays,
          list,
          std::make_shared<KVCacheSimple>()};
}

TEST_F(PromptCacheFileTest, EveryKindRoundTrips) {
  auto caches = everyKind();
  // The key "a.b" contains the dot that the file format also uses as its separator, and it must
  // come back in one piece.
  savePromptCache(path(), caches, {{"model", "m1"}, {"a.b", "c"}});
  auto [loaded, metadata] = loadPromptCache(path());
  EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"model", "m1"}, {"a.b", "c"}}));
  ASSERT_EQ(loaded.size(), caches.size());
  for (size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE(caches[i]->typeName());
    EXPECT_EQ(loaded[i]->typeName(), caches[i]->typeName());
    EXPECT_EQ(cacheClassName(*loaded[i]), cacheClassName(*caches[i]));
    // Metadata strings and arrays are compared separately, as a restored cache needs both: the
    // strings carry counters that the arrays alone do not show.
    EXPECT_EQ(loaded[i]->metaState(), caches[i]->metaState());
    expectSameArrays(loaded[i]->state(), caches[i]->state());
    // State-space caches do not store their offset.
    if (!dynamic_cast<ArraysCache*>(caches[i].get()) &&
        !dynamic_cast<CacheList*>(caches[i].get())) {
      EXPECT_EQ(loaded[i]->offset(), caches[i]->offset());
    }
  }
  // No temporary file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PromptCacheFileTest, RestoredCachesContinueLikeTheOriginals) {
  auto caches = everyKind();
  savePromptCache(path(), caches);
  auto loaded = loadPromptCache(path()).first;
  // Equal stored state does not prove that the next write lands in the right place, so both copies
  // take one more token and must return the same arrays. The new token has head size 16, as these
  // three caches do; the quantized one at index 2 uses 64.
  for (size_t i : {0, 1, 3}) {  // simple, rotating, chunked
    SCOPED_TRACE(caches[i]->typeName());
    auto [k, v] = tokens(1, 16);
    auto a = caches[i]->update(k, v);
    auto b = loaded[i]->update(k, v);
    EXPECT_TRUE(mx::array_equal(a.first, b.first).item<bool>());
    EXPECT_TRUE(mx::array_equal(a.second, b.second).item<bool>());
    EXPECT_EQ(caches[i]->offset(), loaded[i]->offset());
  }
}

TEST(CacheCopyTest, EveryKindCopiesDeeply) {
  for (const auto& original : everyKind()) {
    SCOPED_TRACE(original->typeName());
    auto copy = original->copy();
    EXPECT_EQ(copy->typeName(), original->typeName());
    EXPECT_EQ(copy->metaState(), original->metaState());
    expectSameArrays(copy->state(), original->state());
    EXPECT_EQ(copy->innerState().size(), original->innerState().size());
    const int before = original->offset();
    // Trimming the copy must not move the original's offset. Caches that cannot be trimmed or hold
    // no tokens are left out, since there is nothing to take away.
    if (copy->isTrimmable() && copy->offset() > 0) {
      copy->trim(1);
      EXPECT_EQ(original->offset(), before);
    }
  }
}

TEST_F(PromptCacheFileTest, LayoutOfKeysAndModelState) {
  std::vector<std::shared_ptr<KVCache>> caches{simpleWith(3, 16), simpleWith(3, 16)};
  // The map lists "b" first, yet the file numbers the state tensors by sorted key, so tensor 0 is
  // "a" with the value 3.
  LMOutput::State state(std::unordered_map<std::string, mx::array>{{"b", mx::array({1.f, 2.f})},
                                                                   {"a", mx::array({3.f})}});
  savePromptCache(path(), caches, {{"k", "v"}}, state);
  // MLX reads the file directly here, so the names on disk are checked and not just what the
  // loader makes of them.
  auto [tensors, flat] = mx::load_safetensors(path());
  std::set<std::string> names;
  for (auto& [name, _] : tensors) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"0.0", "0.1", "1.0", "1.1", "__vantor_state_tensor_0",
                                          "__vantor_state_tensor_1"}));
  // The first number of a metadata key selects its group: 0 for a layer's metadata strings, 1 for
  // user entries and 2 for class names. So "0.1.0" is string 0 of layer 1. Because the file
  // carries model state, the class names get a marker in front; a file written or read without
  // state uses the bare name.
  EXPECT_EQ(flat, (Flat{{"0.0.0", ""},
                        {"0.1.0", ""},
                        {"1.k", "v"},
                        {"2.0", "__vantor_state_v1__:KVCache"},
                        {"2.1", "__vantor_state_v1__:KVCache"},
                        {"1.__vantor_state_version", "1"},
                        {"1.__vantor_state_count", "2"},
                        {"1.__vantor_state_0_key", "a"},
                        {"1.__vantor_state_1_key", "b"}}));
  EXPECT_TRUE(
      mx::array_equal(tensors.at("__vantor_state_tensor_0"), mx::array({3.f})).item<bool>());

  auto snapshot = loadPromptCacheSnapshot(path());
  ASSERT_TRUE(snapshot.state);
  auto arrays = snapshot.state->serializedArrays();
  EXPECT_EQ(arrays.size(), 2u);
  EXPECT_TRUE(mx::array_equal(arrays.at("b"), mx::array({1.f, 2.f})).item<bool>());
  // The reserved entries that describe the state are not handed back as user metadata.
  EXPECT_EQ(snapshot.metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  // This loader returns only caches and metadata, so it refuses the file instead of silently
  // dropping the state.
  expectKVError(
      [&] { loadPromptCache(path()); },
      "Prompt cache contains model state; use loadPromptCacheSnapshot(url:) to restore it");
}

TEST_F(PromptCacheFileTest, CompositeMetaStateNestsChildren) {
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(0, mx::ones({1, 2}));
  mamba->setSlot(1, mx::ones({1, 2}));
  auto filled = CacheList::of(mamba, simpleWith(2, 16));
  // The strings start with the child count. Each child then gives its class name, its number of
  // arrays, its number of metadata strings and those strings. For the Mamba child that is 2 arrays
  // and 2 strings: "2" slots in total, with "0,1" filled.
  EXPECT_EQ(filled->metaState(), (std::vector<std::string>{"2", "MambaCache", "2", "2", "2", "0,1",
                                                           "KVCache", "2", "1", ""}));
  auto fresh = CacheList::of(std::make_shared<MambaCache>(), std::make_shared<KVCacheSimple>());
  // A child without arrays still writes its metadata. The slot count stays 2 while the list of
  // filled slots is empty.
  EXPECT_EQ(fresh->metaState(), (std::vector<std::string>{"2", "MambaCache", "0", "2", "2", "",
                                                          "KVCache", "0", "1", ""}));
  EXPECT_EQ(std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{})->metaState(),
            std::vector<std::string>{"0"});
}

TEST_F(PromptCacheFileTest, EmptyListAndEmptyState) {
  // An empty state object is accepted even without caches and is absent after loading. A state
  // with entries but no cache is refused, as the next test shows.
  savePromptCache(path(), {}, {{"x", "y"}}, LMOutput::State());
  auto snapshot = loadPromptCacheSnapshot(path());
  EXPECT_TRUE(snapshot.cache.empty());
  EXPECT_FALSE(snapshot.state);
  EXPECT_EQ(snapshot.metadata.at("x"), "y");
}

TEST_F(PromptCacheFileTest, WriterRefusals) {
  // This file with 2 tokens is the witness: the refused writes below aim at the same path, and an
  // offset of 2 at the end shows that none of them replaced it.
  savePromptCache(path(), {simpleWith(2, 16)});
  // Leading dots do not get a key past the check for the reserved prefix.
  for (std::string key : {"__vantor_state_x", ".__vantor_state_x", "..__vantor_state_"})
    expectKVError(
        [&] {
          savePromptCache(path(), {simpleWith(4, 16)}, {{key, "1"}});
        },
        "User metadata uses the reserved prompt cache state namespace");
  LMOutput::State state(std::unordered_map<std::string, mx::array>{{"a", mx::array(1)}});
  expectKVError([&] { savePromptCache(path(), {}, {}, state); },
                "Model state requires at least one prompt cache");
  // The earlier file is intact.
  EXPECT_EQ(loadPromptCache(path()).first.at(0)->offset(), 2);
  // The target directory does not exist. The test asks only for some standard exception here, not
  // for a particular message.
  EXPECT_THROW(savePromptCache((dir_ / "missing" / "c.safetensors").string(), {simpleWith(1, 16)}),
               std::exception);
  // Failed writes must leave no partial file, so the first file is still the only entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Writes the maps as they are and reads them back as a prompt cache.
PromptCacheSnapshot loadMaps(const std::string& file, Tensors tensors, Flat flat) {
  // Going through MLX's own writer avoids the checks in `savePromptCache`, which is what allows
  // inconsistent maps to reach the reader.
  mx::save_safetensors(file, std::move(tensors), std::move(flat));
  return loadPromptCacheSnapshot(file);
}

TEST_F(PromptCacheFileTest, ReaderRefusals) {
  auto kv = mx::zeros({1, 1, 2, 4});
  struct Case {
    const char* what;
    Tensors tensors;
    Flat flat;
    std::string message;
  };
  // Each case breaks one rule. In "gap", arrays 0 and 2 exist without 1. In the cases with index
  // 4000000000 the number is beyond a signed 32-bit integer, and the reader must report a gap
  // instead of sizing a container by it. In "entry" the claimed count is just as large, and the
  // load stops at the first missing entry, index 0. Marker and state must occur together: either
  // one without the other is an error.
  std::vector<Case> cases = {
      {"counts",
       {},
       {{"0.0.0", ""}, {"2.0", "KVCache"}, {"2.1", "KVCache"}},
       "Mismatch in cache counts"},
      {"array key",
       {{"0.0.1", kv}},
       {{"0.0.0", ""}, {"2.0", "KVCache"}},
       "Corrupt prompt cache: invalid array key '0.0.1'."},
      {"array layer",
       {{"x.0", kv}},
       {{"0.0.0", ""}, {"2.0", "KVCache"}},
       "Corrupt prompt cache: invalid array key 'x.0'."},
      {"huge array index",
       {{"0.4000000000", kv}},
       {{"0.0.0", ""}, {"2.0", "KVCache"}},
       "Corrupt prompt cache: cache 0 has non-contiguous array indices."},
      {"gap",
       {{"0.0", kv}, {"0.2", kv}},
       {{"0.0.0", ""}, {"2.0", "KVCache"}},
       "Corrupt prompt cache: cache 0 has non-contiguous array indices."},
      {"huge metadata index",
       {},
       {{"0.4000000000.0", ""}, {"2.0", "KVCache"}},
       "Corrupt prompt cache: non-contiguous cache indices in metadata."},
      {"marker missing",
       {{"__vantor_state_tensor_0", kv}},
       {{"0.0.0", ""},
        {"2.0", "KVCache"},
        {"1.__vantor_state_version", "1"},
        {"1.__vantor_state_count", "1"},
        {"1.__vantor_state_0_key", "a"}},
       "Prompt cache model state is missing its compatibility marker"},
      {"marker alone",
       {},
       {{"0.0.0", ""}, {"2.0", "__vantor_state_v1__:KVCache"}},
       "Prompt cache compatibility marker has no model state"},
      {"version",
       {{"__vantor_state_tensor_0", kv}},
       {{"1.__vantor_state_version", "2"}},
       "Unsupported prompt cache state format"},
      {"count",
       {},
       {{"1.__vantor_state_version", "1"}, {"1.__vantor_state_count", "0"}},
       "Invalid prompt cache state count"},
      {"entry",
       {},
       {{"1.__vantor_state_version", "1"}, {"1.__vantor_state_count", "4000000000"}},
       "Invalid prompt cache state entry at index 0"},
      {"unknown class", {}, {{"0.0.0", ""}, {"2.0", "kvcache"}}, "Unknown cache class: kvcache"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The maps are passed by value, so the table itself is left unchanged by the move inside
    // `loadMaps`.
    expectKVError([&] { loadMaps(path(), c.tensors, c.flat); }, c.message);
  }
}

TEST(CacheRestorationTest, LayerChecks) {
  auto kv = mx::zeros({1, 1, 2, 4});
  // Holds 3 positions where `kv` holds 2, so the two cannot be the keys and values of one cache.
  auto bad = mx::zeros({1, 1, 3, 4});
  struct Case {
    std::string name;
    std::vector<mx::array> state;
    std::vector<std::string> meta;
    std::string message;
  };
  // The file name "KVCache" and the alias "KVCacheSimple" restore the same type, so both produce
  // this text.
  const std::string simpleShape =
      "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape.";
  const std::string rotShape =
      "Corrupt prompt cache: invalid RotatingKVCache state or metadata shape.";
  // Arrays and strings are checked against each other before a cache is accepted. The ring cases
  // set a write position of 5 against arrays with 2 positions, a keep count of 9 against a size of
  // 8, and a size of 0. Five arrays cannot be split evenly between quantized keys and values. For
  // lists, a child may not claim more arrays than were supplied, and a claim of 900000000 children
  // with the strings of just one is reported as truncated.
  std::vector<Case> cases = {
      {"KVCache",
       {},
       {"0"},
       "Corrupt prompt cache: KVCacheSimple metadata must contain its single empty placeholder."},
      {"KVCache", {kv}, {""}, simpleShape},
      {"KVCacheSimple", {kv, bad}, {""}, simpleShape},
      {"KVCache", {mx::zeros({2, 4}), mx::zeros({2, 4})}, {""}, simpleShape},
      {"RotatingKVCache",
       {},
       {"0", "8", "256", "0", "0", "Requested"},
       "Corrupt prompt cache: invalid RotatingKVCache capacity origin 'Requested'."},
      {"RotatingKVCache",
       {},
       {"0", "8", "256", "0", "0", "requested", "yes"},
       "Corrupt prompt cache: invalid RotatingKVCache wrapped flag 'yes'."},
      {"RotatingKVCache",
       {},
       {"0.5", "8", "256", "0", "0"},
       "Corrupt prompt cache: RotatingKVCache metadata must contain integers."},
      {"RotatingKVCache", {kv, kv}, {"0", "8", "256", "9", "5"}, rotShape},
      {"RotatingKVCache", {kv, kv}, {"9", "8", "256", "2", "2"}, rotShape},
      {"RotatingKVCache", {kv, kv}, {"0", "0", "256", "2", "2"}, rotShape},
      {"QuantizedKVCache",
       {kv, kv, kv, kv, kv},
       {"256", "0", "64", "4"},
       "Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape."},
      {"QuantizedKVCache",
       {},
       {"256", "0", "64", "7"},
       "Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape."},
      {"ChunkedKVCache",
       {kv, kv},
       {"8", "-1"},
       "Corrupt prompt cache: invalid ChunkedKVCache state or metadata shape."},
      {"ChunkedKVCache",
       {},
       {"x", "0"},
       "Corrupt prompt cache: ChunkedKVCache metadata must contain integers."},
      {"MambaCache",
       {kv},
       {"4000000000", "0"},
       "Corrupt prompt cache: invalid MambaCache slot layout."},
      {"ArraysCache", {kv}, {"2", "0,7"}, "Corrupt prompt cache: invalid ArraysCache slot layout."},
      {"CacheList", {}, {}, "CacheList metaState missing child count"},
      {"CacheList", {}, {"1", "KVCache"}, "CacheList metaState truncated"},
      {"CacheList", {}, {"1", "KVCache", "x", "1", ""}, "CacheList: invalid stateCount for child"},
      {"CacheList",
       {},
       {"1", "KVCache", "0", "y", ""},
       "CacheList: invalid metaStateCount for child"},
      {"CacheList", {}, {"1", "KVCache", "5", "1", ""}, "CacheList: invalid stateCount for child"},
      {"CacheList",
       {},
       {"1", "KVCache", "0", "-1", ""},
       "CacheList: invalid metaStateCount for child"},
      {"CacheList", {}, {"900000000", "KVCache", "0", "1", ""}, "CacheList metaState truncated"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.message);
    // The restore function is called directly, so these checks are tested without a file or its
    // key parsing in between.
    expectKVError([&] { restoreCacheFromMetaState(c.name, c.state, c.meta); }, c.message);
  }
  // Deep nesting is refused rather than recursed into.
  std::vector<std::string> deep;
  for (int i = 0; i < 100; ++i) {
    deep.insert(deep.end(), {"1", "CacheList", "0"});
  }
  deep.push_back("0");
  EXPECT_THROW(restoreCacheFromMetaState("CacheList", {}, deep), KVCacheError);
}

TEST(CacheRestorationTest, AcceptedForms) {
  auto kv = mx::zeros({1, 1, 2, 4});
  // Five strings are the shorter form, without capacity origin and wrapped flag. It still loads,
  // with the second string, 8, as the maximum size.
  auto older = restoreCacheFromMetaState("RotatingKVCache", {}, {"0", "8", "256", "0", "0"});
  EXPECT_EQ(older->maxSize(), 8);
  auto six =
      restoreCacheFromMetaState("RotatingKVCache", {}, {"0", "8", "256", "0", "0", "requested"});
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(six)->capacityOrigin(),
            RotatingKVCache::CapacityOrigin::requested);
  // "None" restores a cache without a chunk size. The offset adds the stored start position to the
  // tokens present: 3 + 2 = 5.
  auto chunked = std::dynamic_pointer_cast<ChunkedKVCache>(
      restoreCacheFromMetaState("ChunkedKVCache", {kv, kv}, {"None", "3"}));
  ASSERT_TRUE(chunked);
  EXPECT_FALSE(chunked->chunkSize());
  EXPECT_EQ(chunked->offset(), 5);
  // The children share one flat array list and take their parts in order. The first claims both
  // arrays and gets offset 2; the second claims none and stays at 0.
  auto list = std::dynamic_pointer_cast<CacheList>(restoreCacheFromMetaState(
      "CacheList", {kv, kv}, {"2", "KVCache", "2", "1", "", "KVCache", "0", "1", ""}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->children().size(), 2u);
  EXPECT_EQ(list->children()[0]->offset(), 2);
  EXPECT_EQ(list->children()[1]->offset(), 0);
  EXPECT_TRUE(
      std::dynamic_pointer_cast<CacheList>(restoreCacheFromMetaState("CacheList", {}, {"0"})));
  // The class name written to a file is not simply the type name: a `KVCacheSimple` is stored as
  // "KVCache", while a chunked cache keeps a name of its own and so is not restored as a simple
  // one.
  EXPECT_EQ(cacheClassName(*std::make_shared<ChunkedKVCache>(4)), "ChunkedKVCache");
  EXPECT_EQ(cacheClassName(*std::make_shared<KVCacheSimple>()), "KVCache");
  EXPECT_EQ(cacheClassName(*std::make_shared<MambaCache>()), "MambaCache");
}

// Mutations of a valid file's keys, metadata and array shapes: every load either succeeds or
// throws KVCacheError.
// Bytes that are no whole safetensors file are refused before MLX's reader sees them (it
// trusts the header, and an empty file made it throw a foreign error).
TEST_F(PromptCacheFileTest, FilesThatAreNoSafetensorsAreRefused) {
  // A valid file comes first, so that the truncated case differs from it by nothing but the 5
  // bytes cut from its end.
  savePromptCache(path("whole.safetensors"), {simpleWith(3, 16)});
  std::string whole;
  {
    std::ifstream in(path("whole.safetensors"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // A safetensors file begins with 8 little-endian bytes giving the header length. In the last
  // case they read 65535 while only the two bytes "{}" follow. Its string is built with an
  // explicit length of 10, because otherwise it would end at the first zero byte. The truncated
  // case keeps its header but loses array data, so it fails for a different reason.
  for (const Case& c :
       {Case{"empty", "", "shorter than its 8-byte header length"},
        Case{"short", "\x10\0\0", "shorter than its 8-byte header length"},
        Case{"truncated", whole.substr(0, whole.size() - 5), "ends past the end of the file"},
        Case{"length past end", std::string("\xff\xff\0\0\0\0\0\0{}", 10),
             "does not fit the file"}}) {
    std::string file = path(std::string(c.name) + ".safetensors");
    {
      // The inner scope closes the stream, which puts the bytes on disk before the file is loaded.
      std::ofstream out(file, std::ios::binary);
      out << c.bytes;
    }
    try {
      loadPromptCache(file);
      ADD_FAILURE() << c.name;
    } catch (const KVCacheError& e) {
      // `rfind` with position 0 can match only at the very start, so this tests for a prefix. The
      // specific reason is then looked for anywhere in the message.
      EXPECT_EQ(e.message().rfind(
                    "Cannot load prompt cache: Malformed safetensors file " + file + ": ", 0),
                0u)
          << e.message();
      EXPECT_NE(e.message().find(c.reason), std::string::npos) << c.name << ": " << e.message();
    }
  }
}

// A header our reader takes but MLX's refuses (ill-formed UTF-8 in a text) is a load error too.
TEST_F(PromptCacheFileTest, HeaderMLXRefusesIsALoadError) {
  // The byte 0xff cannot occur in well-formed UTF-8, while the JSON structure around it is intact.
  const std::string header = "{\"__metadata__\":{\"2.0\":\"KV\xff\"}}";
  std::string bytes(8, '\0');
  // Writes the header length in little-endian order, lowest byte first. The header has 30 bytes,
  // so the first byte is 0x1e and the other seven are zero.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  bytes += header;
  std::string file = path("utf8.safetensors");
  {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }
  try {
    loadPromptCache(file);
    ADD_FAILURE() << "loaded";
  } catch (const KVCacheError& e) {
    // Only the prefix is fixed, because the text after it comes from the underlying failure.
    EXPECT_EQ(e.message().rfind("Cannot load prompt cache: ", 0), 0u) << e.message();
  }
}

TEST_F(PromptCacheFileTest, MutatedFilesNeverCrash) {
  // The starting file covers every cache kind plus model state and user metadata, so the edits can
  // hit any of these parts.
  savePromptCache(
      path("valid.safetensors"), everyKind(), {{"k", "v"}},
      LMOutput::State(std::unordered_map<std::string, mx::array>{{"s", mx::array(1.f)}}));
  auto [baseTensors, baseFlat] = mx::load_safetensors(path("valid.safetensors"));
  std::vector<std::string> tensorNames, metaKeys;
  for (auto& [n, _] : baseTensors) tensorNames.push_back(n);
  for (auto& [k, _] : baseFlat) metaKeys.push_back(k);
  // The maps are unordered, so their iteration order is not something to rely on. Sorting the
  // names lets the fixed seed select the same edits again when a failing round has to be repeated.
  std::sort(tensorNames.begin(), tensorNames.end());
  std::sort(metaKeys.begin(), metaKeys.end());

  std::mt19937 rng(1234);
  // `n` must be at least 1: for 0 the unsigned subtraction would wrap round to the largest value
  // and give an index outside the list.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // The texts mix valid values with ones that fail in a certain place: negative, fractional, too
  // large for 32 bits, or a class name that does not suit the arrays.
  const std::vector<std::string> texts = {"",
                                          "0",
                                          "-1",
                                          "1",
                                          "2",
                                          "7",
                                          "9",
                                          "999999999999",
                                          "4000000000",
                                          "None",
                                          "true",
                                          "x",
                                          "requested",
                                          "0,1",
                                          "KVCache",
                                          "CacheList",
                                          "MambaCache",
                                          "RotatingKVCache",
                                          "__vantor_state_v1__:KVCache",
                                          "1.5"};
  // Some keys carry huge or negative indices or too many parts; others, such as "0.0", are well
  // formed and can collide with a real entry.
  const std::vector<std::string> keys = {"0.4000000000.0",
                                         "0.0.4000000000",
                                         "2.4000000000",
                                         "0.-1.0",
                                         "2.-3",
                                         "9.9",
                                         "0.0",
                                         "1.__vantor_state_9_key",
                                         "1.__vantor_state_count",
                                         "7.0.0.0",
                                         "..2..0"};
  // Besides wrong ranks there are shapes of rank 4 that look plausible, including one with no
  // positions and one with 300.
  const std::vector<mx::Shape> shapes = {{1},       {1, 1, 1, 1},    {2, 1, 3, 4},   {1, 1, 0, 4},
                                         {1, 2, 3}, {1, 1, 300, 16}, {3, 3, 3, 3, 3}};
  int loaded = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    // Every round starts again from the valid maps, so damage does not pile up over the 400
    // rounds. `pick(3)` gives 0 to 2, which makes 1 to 3 edits.
    Tensors tensors = baseTensors;
    Flat flat = baseFlat;
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits; ++e) {
      switch (pick(6)) {
        case 0:  // change a metadata value
          // The key may have been dropped by an earlier edit in the same round; the assignment
          // then puts it back with the new text.
          flat[metaKeys[pick(metaKeys.size())]] = texts[pick(texts.size())];
          break;
        case 1:  // drop a metadata entry
          flat.erase(metaKeys[pick(metaKeys.size())]);
          break;
        case 2:  // add an odd metadata key
          flat[keys[pick(keys.size())]] = texts[pick(texts.size())];
          break;
        case 3: {  // reshape an array
          auto name = tensorNames[pick(tensorNames.size())];
          // This changes the element type as well as the shape. `insert_or_assign` is used because
          // `mx::array` has no default constructor, which `operator[]` would need.
          tensors.insert_or_assign(name, mx::zeros(shapes[pick(shapes.size())], mx::uint32));
          break;
        }
        case 4:  // drop an array
          tensors.erase(tensorNames[pick(tensorNames.size())]);
          break;
        case 5: {  // rename an array
          auto name = tensorNames[pick(tensorNames.size())];
          auto it = tensors.find(name);
          // An earlier edit in the round may already have removed this name. The array is copied
          // out before the erase, which invalidates the iterator.
          if (it != tensors.end()) {
            auto array = it->second;
            tensors.erase(it);
            tensors.insert_or_assign(keys[pick(keys.size())], array);
          }
          break;
        }
      }
    }
    try {
      auto snapshot = loadMaps(path("mutated.safetensors"), tensors, flat);
      for (auto& c : snapshot.cache) {
        // The result is not looked at; the call only has to get through on a cache that was
        // accepted.
        c->metaState();
        // An accepted attention cache must take one more token without stopping the process;
        // MLX may still refuse mismatched element types by throwing.
        auto s = c->state();
        // Two arrays of rank 4 identify caches with plain keys and values. The casts leave out
        // slot caches and lists, which can also hold two such arrays but are not attention caches.
        if (s.size() == 2 && s[0].ndim() == 4 && s[1].ndim() == 4 &&
            !dynamic_cast<ArraysCache*>(c.get()) && !dynamic_cast<CacheList*>(c.get())) {
          try {
            // The new token copies batch, head count and head size from the stored arrays and has
            // length 1 on the position axis, so a shape that passed loading must also work here.
            auto out = c->update(mx::zeros({s[0].shape(0), s[0].shape(1), 1, s[0].shape(3)}),
                                 mx::zeros({s[1].shape(0), s[1].shape(1), 1, s[1].shape(3)}));
            // MLX computes lazily, so without this evaluation an error in the update could stay
            // hidden until after the `try` block.
            mx::eval(out.first, out.second);
            c->trim(1);
          } catch (const std::invalid_argument&) {
          }
        }
      }
      ++loaded;
    } catch (const KVCacheError&) {
      ++refused;
    }
  }
  EXPECT_EQ(loaded + refused, 400);
  // Both outcomes have to occur. If all files were refused, the update step above would never run;
  // if none were, the edits would not be testing the reader's checks.
  EXPECT_GT(refused, 0);
  EXPECT_GT(loaded, 0);
  RecordProperty("loaded", loaded);
}

}  // namespace
}  // namespace corlith
