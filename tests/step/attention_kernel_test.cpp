/*
 * Compares the attention kernel and its quantized variant with a reference composition, and with
 * itself run one query at a time. makeInputs turns a table row and a seed into arrays, which
 * kernel and reference then take with identical arguments, so a difference comes from the
 * computation alone. checkVerifiedRows instead cuts one multi-query result into rows and demands
 * the same bytes from each single-query call. That check depends on how work is split, so its test
 * starts this binary again with four pool threads, and an environment variable stops the child
 * from spawning another.
 */
#include "runtime/nn/attention_kernel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cache/attention_mask.h"
#include "runtime/nn/thread_pool.h"
#include "step_test_support.h"

extern char** environ;

namespace corlith {
namespace {

namespace mx = mlx::core;
using step_test::maxDifference;
using step_test::normal;

enum class MaskKind { none, causal, boolean, additive, window, paddedRows };

struct Case {
  std::string name;
  // queryHeads is a multiple of kvHeads in each row of the tables. valueWidth may differ from
  // width, as only queries and keys must agree in width.
  int batch, queryHeads, kvHeads, queries, keys, width, valueWidth;
  MaskKind mask;
  bool sinks = false;
  bool strided = false;  // keys and values as the used rows of a larger buffer
};

struct Inputs {
  mx::array q, k, v;
  bool causal = false;
  std::optional<mx::array> mask, sinks;
};

Inputs makeInputs(const Case& c, int seed) {
  auto q = normal({c.batch, c.queryHeads, c.queries, c.width}, seed);
  // The 37 spare rows leave a gap between heads after the slice: with 70 keys of width 64, the
  // next head starts 107 * 64 = 6848 floats on, not 70 * 64 = 4480.
  int rows = c.strided ? c.keys + 37 : c.keys;
  auto k = normal({c.batch, c.kvHeads, rows, c.width}, seed + 1);
  auto v = normal({c.batch, c.kvHeads, rows, c.valueWidth}, seed + 2);
  if (c.strided) {
    k = mx::slice(k, {0, 0, 0, 0}, {c.batch, c.kvHeads, c.keys, c.width});
    v = mx::slice(v, {0, 0, 0, 0}, {c.batch, c.kvHeads, c.keys, c.valueWidth});
  }
  Inputs in{q, k, v};
  // Keys that precede the first query: 50 keys and 7 queries give 43. It is negative when there
  // are more queries than keys, a shape the table pairs only with the causal flag, which does not
  // use it here.
  int offset = c.keys - c.queries;
  switch (c.mask) {
    case MaskKind::none:
      break;
    case MaskKind::causal:
      in.causal = true;
      break;
    case MaskKind::boolean:
      in.mask = mx::greater(normal({c.queries, c.keys}, seed + 3), mx::array(-0.5f));
      break;
    case MaskKind::additive:
      // The head axis is 1, so one float mask per sequence broadcasts over its query heads.
      in.mask = normal({c.batch, 1, c.queries, c.keys}, seed + 3);
      break;
    case MaskKind::window:
      in.mask = createCausalMask(c.queries, offset, 5);
      break;
    case MaskKind::paddedRows: {
      // The second sequence sees only its last keys: its first queries see no key at all.
      auto late = mx::reshape(mx::greater_equal(mx::arange(c.keys), mx::array(c.keys - 2)),
                              {1, 1, 1, c.keys});
      // True for sequence 0, which keeps the whole causal mask, so this kind needs a batch of 2.
      // With 6 keys and 4 queries, query l reaches key 2 + l, while sequence 1 may see only keys 4
      // and 5: its queries 0 and 1 are left with nothing.
      auto firstSequence = mx::reshape(mx::array({true, false}), {2, 1, 1, 1});
      in.mask =
          mx::logical_and(createCausalMask(c.queries, offset), mx::logical_or(late, firstSequence));
      break;
    }
  }
  if (c.sinks) in.sinks = normal({c.queryHeads}, seed + 4);
  return in;
}

mx::array kernel(const Inputs& in, float scale) {
  return nn::attentionKernel(in.q, in.k, in.v, scale, in.causal, in.mask, in.sinks);
}

mx::array reference(const Inputs& in, float scale) {
  return nn::attentionReference(in.q, in.k, in.v, scale, in.causal, in.mask, in.sinks);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"decode, grouped heads", 1, 9, 3, 1, 40, 64, 64, MaskKind::none},
      {"decode over a cache slice", 1, 8, 2, 1, 70, 64, 64, MaskKind::none, false, true},
      {"decode over a long cache (key blocks)", 1, 4, 2, 1, 1500, 32, 32, MaskKind::none, false,
       true},
      {"long cache with sinks", 1, 4, 1, 2, 1100, 16, 16, MaskKind::causal, true, true},
      {"prefill, causal", 2, 6, 3, 33, 33, 16, 16, MaskKind::causal},
      {"chunk after a prefix, causal", 1, 4, 4, 7, 50, 32, 32, MaskKind::causal, false, true},
      {"more queries than keys, causal", 1, 2, 1, 6, 4, 8, 8, MaskKind::causal},
      {"boolean mask", 1, 6, 2, 5, 30, 16, 16, MaskKind::boolean},
      {"additive mask per batch", 2, 4, 2, 3, 20, 16, 16, MaskKind::additive},
      {"window mask past the window", 1, 4, 2, 9, 60, 16, 16, MaskKind::window, false, true},
      {"sinks, no mask", 1, 4, 2, 1, 25, 16, 16, MaskKind::none, true},
      {"sinks with a window", 1, 8, 4, 6, 30, 16, 16, MaskKind::window, true},
      {"narrow values, many query heads", 1, 16, 1, 3, 12, 48, 16, MaskKind::causal},
      {"rows without a visible key", 2, 2, 1, 4, 6, 8, 8, MaskKind::paddedRows},
      {"decode over spans of blocks", 1, 32, 2, 1, 9000, 128, 128, MaskKind::none, false, true},
      {"chunk over spans of blocks, sinks", 1, 32, 2, 3, 8200, 128, 128, MaskKind::causal, true,
       true},
  };
  return table;
}

TEST(AttentionKernel, EqualsMLXCompositionInFloat32) {
  int seed = 100;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Steps of 10 keep the cases' random streams apart, since makeInputs draws from seed up to
    // seed + 4.
    auto in = makeInputs(c, seed += 10);
    float scale = 1.0f / std::sqrt(static_cast<float>(c.width));
    auto got = kernel(in, scale);
    auto want = reference(in, scale);
    // ASSERT leaves the test here, because an elementwise difference means nothing between
    // different shapes.
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_LE(maxDifference(got, want), 1e-5f);
  }
}

// Half-precision heads are accumulated in float32: closer to the float32 result than MLX's own
// half-precision composition is allowed to drift.
TEST(AttentionKernel, HalfPrecisionAccumulatesInFloat32) {
  Case c{"", 1, 8, 2, 4, 300, 64, 64, MaskKind::causal};
  auto in = makeInputs(c, 7);
  float scale = 0.125f;
  auto exact = reference(in, scale);
  for (auto dtype : {mx::float16, mx::bfloat16}) {
    Inputs half{mx::astype(in.q, dtype), mx::astype(in.k, dtype), mx::astype(in.v, dtype),
                in.causal};
    // The reference gets the values after their rounding to half precision, widened again. The
    // loss from rounding the inputs thus falls on both sides, and the tolerance has to cover only
    // the arithmetic and the rounding of the output.
    Inputs rounded{mx::astype(half.q, mx::float32), mx::astype(half.k, mx::float32),
                   mx::astype(half.v, mx::float32), in.causal};
    auto got = kernel(half, scale);
    EXPECT_EQ(got.dtype(), dtype);
    // bfloat16 keeps 8 significant bits against 11 in float16, so near 1 its rounding error
    // reaches about 0.004 against 0.0005.
    float tolerance = dtype == mx::float16 ? 2e-3f : 1.5e-2f;
    EXPECT_LE(maxDifference(got, reference(rounded, scale)), tolerance);
  }
}

TEST(AttentionKernel, GradientsMatchTheComposition) {
  Case c{"", 1, 4, 2, 3, 9, 8, 8, MaskKind::window, true};
  auto in = makeInputs(c, 21);
  // Shaped as the output: batch, query heads, queries, value width. Random weights give each
  // output element its own cotangent, so gradients sent to the wrong element do not cancel out as
  // they could under a plain sum.
  auto weights = normal({1, 4, 3, 8}, 99);
  auto loss = [&](bool ours) {
    // ours is captured by value because the returned closure outlives the parameter; the other
    // captures live as long as the test.
    return [&, ours](const std::vector<mx::array>& x) {
      // The sinks are a fourth primal and get a gradient too, while the mask stays a constant.
      Inputs i{x[0], x[1], x[2], in.causal, in.mask, x[3]};
      auto out = ours ? kernel(i, 0.3f) : reference(i, 0.3f);
      return std::vector<mx::array>{mx::sum(out * weights)};
    };
  };
  std::vector<mx::array> primals{in.q, in.k, in.v, *in.sinks};
  auto ours = mx::vjp(loss(true), primals, {mx::array(1.0f)}).second;
  auto theirs = mx::vjp(loss(false), primals, {mx::array(1.0f)}).second;
  for (std::size_t i = 0; i < primals.size(); ++i)
    EXPECT_LE(maxDifference(ours[i], theirs[i]), 1e-5f) << i;
}

// Quantized keys and values read in place (here as the used rows of a larger buffer) equal the
// composition over their dequantized values.
TEST(AttentionKernel, QuantizedRowsEqualTheCompositionOverTheirValues) {
  struct QuantizedCase {
    int bits, groupSize, queries, keys;
    MaskKind mask;
    bool sinks;
  };
  const std::vector<QuantizedCase> table = {
      {4, 64, 1, 40, MaskKind::none, false},   {8, 32, 1, 700, MaskKind::none, true},
      {4, 32, 6, 30, MaskKind::causal, false}, {2, 64, 3, 20, MaskKind::window, false},
      {8, 128, 2, 9, MaskKind::boolean, true},
  };
  int seed = 500;
  for (const auto& t : table) {
    SCOPED_TRACE("bits " + std::to_string(t.bits) + ", group " + std::to_string(t.groupSize));
    Case c{"", 1, 8, 2, t.queries, t.keys, 128, 128, t.mask, t.sinks};
    // Only the queries, mask and sinks of these inputs are used; the keys and values come from
    // quantizeRows.
    auto in = makeInputs(c, seed += 10);
    auto quantizeRows = [&](int rowsSeed) {
      auto parts = mx::quantize(normal({1, 2, t.keys + 11, 128}, rowsSeed), t.groupSize, t.bits);
      // Each part keeps its own last axis: 128 values at 4 bits pack into 16 words, while groups
      // of 64 have 2 scales and 2 biases. Only the row axis is cut, which drops the 11 spare rows.
      auto used = [&](const mx::array& x) {
        return mx::slice(x, {0, 0, 0, 0}, {1, 2, t.keys, x.shape(3)});
      };
      return nn::QuantizedRows{used(parts[0]), used(parts[1]), used(parts[2])};
    };
    auto keys = quantizeRows(seed + 1);
    auto values = quantizeRows(seed + 2);
    auto plain = [&](const nn::QuantizedRows& r) {
      return mx::dequantize(r.weights, r.scales, r.biases, t.groupSize, t.bits);
    };
    float scale = 0.09f;
    auto got = nn::quantizedAttentionKernel(in.q, keys, values, t.groupSize, t.bits, scale,
                                            in.causal, in.mask, in.sinks);
    // The reference works on the dequantized values, not on the original floats, so the error of
    // quantizing stays out of the comparison.
    Inputs dequantized{in.q, plain(keys), plain(values), in.causal, in.mask, in.sinks};
    EXPECT_LE(maxDifference(got, reference(dequantized, scale)), 1e-5f);
  }
}

// Speculative decoding checks a draft with one forward over L new positions and keeps the rows
// it accepts: row l must equal, bit for bit, the one-query step over the first K - L + l + 1
// keys, or a near-tie could pick another token than plain decoding would. Long caches are cut
// into key blocks over the thread pool, so the check also runs in a child with 4 threads.
struct VerifiedCase {
  std::string name;
  int queries, keys;
  bool sinks = false;
  int window = 0;  // > 0: a sliding-window mask instead of the causal rule
  int bits = 0;    // > 0: affine-quantized keys and values
  int queryHeads = 9, kvHeads = 3, width = 64;
};

// Set only for the child process; its presence keeps the child from starting one of its own.
constexpr const char* kChildVariable = "CORLITH_ATTENTION_VERIFY_CHILD";

// The bytes of `a` as float32.
std::string bytesOf(const mx::array& a) {
  // contiguous packs a slice into row order, so the nbytes read from data are exactly its elements
  // and no neighbours from the larger buffer. Comparing bytes also tells 0.0 from -0.0.
  auto c = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(c);
  return std::string(c.data<char>(), c.nbytes());
}

void checkVerifiedRows(const VerifiedCase& c, int seed) {
  const int queryHeads = c.queryHeads, kvHeads = c.kvHeads, width = c.width, spare = 21;
  const int rows = c.keys + spare;  // the cache's buffer; its first `keys` rows are used
  auto q = normal({1, queryHeads, c.queries, width}, seed);
  std::optional<mx::array> sinks;
  if (c.sinks) sinks = normal({queryHeads}, seed + 1);
  auto keyBuffer = normal({1, kvHeads, rows, width}, seed + 2);
  auto valueBuffer = normal({1, kvHeads, rows, width}, seed + 3);
  std::vector<mx::array> kq, vq;
  if (c.bits > 0) {
    kq = mx::quantize(keyBuffer, 32, c.bits);
    vq = mx::quantize(valueBuffer, 32, c.bits);
  }
  auto used = [](const mx::array& x, int n) {
    return mx::slice(x, {0, 0, 0, 0}, {1, x.shape(1), n, x.shape(3)});
  };
  // Attention of queries `qs` (positions ending at key n - 1) over the first n keys.
  auto attend = [&](const mx::array& qs, int n) {
    const int l = qs.shape(2);
    std::optional<mx::array> mask;
    // The n - l keys before the first query are the mask's offset, so a single-query step gets the
    // same window as its row in the joint call.
    if (c.window > 0) mask = createCausalMask(l, n - l, c.window);
    // Either the flag or the mask carries the causal rule, never both.
    const bool causal = c.window == 0;
    if (c.bits == 0)
      return nn::attentionKernel(qs, used(keyBuffer, n), used(valueBuffer, n), 0.125f, causal, mask,
                                 sinks);
    nn::QuantizedRows k{used(kq[0], n), used(kq[1], n), used(kq[2], n)};
    nn::QuantizedRows v{used(vq[0], n), used(vq[1], n), used(vq[2], n)};
    return nn::quantizedAttentionKernel(qs, k, v, 32, c.bits, 0.125f, causal, mask, sinks);
  };
  auto verified = attend(q, c.keys);
  for (int l = 0; l < c.queries; ++l) {
    auto row = [&](const mx::array& x) {
      return mx::slice(x, {0, 0, l, 0}, {1, queryHeads, l + 1, x.shape(3)});
    };
    // With 1282 keys and 3 queries the steps run over 1280, 1281 and 1282 keys: each row's step
    // ends at that row's own key, and the last one sees them all.
    auto step = attend(row(q), c.keys - c.queries + l + 1);
    // The streamed message, with its largest difference, is computed only when the bytes differ.
    EXPECT_TRUE(bytesOf(row(verified)) == bytesOf(step))
        << "row " << l << " differs from its step by " << maxDifference(row(verified), step);
  }
}

const std::vector<VerifiedCase>& verifiedCases() {
  // After the name come queries, keys, sinks, window, bits, query heads, key-value heads and
  // width. The steps of a row cover keys - queries + 1 up to keys, so 5 queries over 131 keys test
  // the lengths 127 to 131.
  static const std::vector<VerifiedCase> table = {
      {"two rows, short cache", 2, 40},
      {"three rows, short cache, sinks", 3, 70, true},
      {"five rows across a pass boundary", 5, 131},
      {"two rows, long cache", 2, 1282},
      {"three rows, long cache, sinks", 3, 1282, true},
      {"five rows, long cache, window", 5, 1300, false, 300},
      {"three rows, short cache, window and sinks", 3, 50, true, 7},
      {"three rows, long cache, 4-bit rows", 3, 1282, false, 0, 4},
      {"five rows, short cache, 8-bit rows, sinks", 5, 60, true, 0, 8},
      // 4,096 keys make a span of blocks: the first row's step ends on its edge.
      {"three rows across a span edge", 3, 4098},
      // Wide heads over several spans: a split keeps one state per span for the verified rows
      // and one per block for the steps.
      {"three rows over three spans, wide heads", 3, 8200, false, 0, 0, 32, 2, 128},
      {"two rows over three spans, window and sinks", 2, 9000, true, 700, 0, 32, 2, 128},
  };
  return table;
}

// Runs `filter` in a child of this test binary with `threads` pool threads; true when it passed.
bool passesInChild(const std::string& filter, int threads, std::string& output) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // An inherited setting is left out, or the child would hold two entries for one name and could
    // read the old one.
    if (entry.rfind("CORLITH_THREADS=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("CORLITH_THREADS=" + std::to_string(threads));
  env.push_back(std::string(kChildVariable) + "=1");
  // The pointers refer into the strings of env, so they are taken only after its last push_back:
  // growth could move the strings. The list must end in a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The process id keeps test processes that run at the same time from writing to one log.
  const std::string log = testing::TempDir() + "attention_child_" + std::to_string(getpid());
  std::string self = "/proc/self/exe", flag = "--gtest_filter=" + filter;
  std::vector<char*> argv{self.data(), flag.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the log; standard error stays shared with the parent.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: pid is valid only after a successful spawn, and status only after waitpid
  // returned that pid. A child ended by a signal fails WIFEXITED and counts as not passed.
  const bool passed = spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
  std::ifstream in(log);
  output.assign(std::istreambuf_iterator<char>(in), {});
  std::remove(log.c_str());
  return passed;
}

TEST(AttentionKernel, EachVerifiedRowEqualsItsOneTokenStep) {
  int seed = 900;
  for (const auto& c : verifiedCases()) {
    SCOPED_TRACE(c.name + " (" + std::to_string(nn::cpuThreadCount()) + " threads)");
    checkVerifiedRows(c, seed += 10);
  }
  // The child stops here, and so does a parent that already ran the cases with 4 threads.
  if (std::getenv(kChildVariable) || nn::cpuThreadCount() == 4) return;
  // The filter is built from the running test's own name, so it still selects this test after a
  // rename.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string output;
  EXPECT_TRUE(passesInChild(std::string(info->test_suite_name()) + "." + info->name(), 4, output))
      << "with 4 threads:\n"
      << output;
}

TEST(AttentionKernel, RefusesInputsItCannotRead) {
  // Three query heads cannot be shared evenly among two key heads. The query is refused by both
  // entry points: the predicate answers false and the kernel throws.
  auto q = normal({1, 3, 1, 8}, 1);
  auto k = normal({1, 2, 5, 8}, 2);
  EXPECT_FALSE(nn::attentionKernelSupports(q, k, k, false, std::nullopt, std::nullopt));
  EXPECT_THROW(nn::attentionKernel(q, k, k, 1.0f, false), std::invalid_argument);
  auto q4 = normal({1, 4, 2, 8}, 3);
  // A mask of 3 rows does not broadcast to 2 queries; the same mask with 2 rows is accepted below.
  auto badMask = mx::ones({3, 5}, mx::bool_);
  EXPECT_FALSE(nn::attentionKernelSupports(q4, k, k, false, badMask, std::nullopt));
  EXPECT_TRUE(
      nn::attentionKernelSupports(q4, k, k, false, mx::ones({2, 5}, mx::bool_), std::nullopt));
}

}  // namespace
}  // namespace corlith
