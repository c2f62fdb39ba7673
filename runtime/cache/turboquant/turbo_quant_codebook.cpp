/*
 * Computes and serves scalar quantization centroids for one coordinate in [-1, 1], keyed by dim
 * and bits. Both codebook() and boundaries() start from centroids(), which looks in the
 * process-wide table, fills it first for the lazy widths, and otherwise runs generateCentroids()
 * directly. The generator is a one-dimensional Lloyd iteration over a weighted grid and shares no
 * state. Table reads and inserts happen under centroidLock(), while the slow generation runs
 * outside it.
 */
#include "runtime/cache/turboquant/turbo_quant_codebook.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

namespace corlith::TurboQuantCodebook {

namespace mx = mlx::core;

namespace {

using BitsTable = std::map<int64_t, std::vector<float>>;

std::map<int64_t, BitsTable> builtInTable() {
  return {
      {64,
       {{2, {-0.18745463f, -0.05649366f, 0.05649367f, 0.18745449f}},
        {3,
         {-0.26375133f, -0.1659947f, -0.09368263f, -0.03040462f, 0.03040464f, 0.09368261f,
          0.16599482f, 0.26375186f}},
        {4,
         {-0.3291397f, -0.25096416f, -0.19681059f, -0.15295772f, -0.11478586f, -0.08000945f,
          -0.04726735f, -0.01563822f, 0.01563822f, 0.04723797f, 0.07994876f, 0.11472529f,
          0.15289739f, 0.19675052f, 0.25090477f, 0.329084f}}}},
      {128,
       {{2, {-0.13302007f, -0.03998107f, 0.03998102f, 0.13302033f}},
        {3,
         {-0.18828832f, -0.11801215f, -0.06648001f, -0.0215633f, 0.02156329f, 0.06648005f,
          0.11801218f, 0.18828897f}},
        {4,
         {-0.23639172f, -0.17934021f, -0.14023653f, -0.10881814f, -0.08157559f, -0.05678632f,
          -0.03350975f, -0.01108178f, 0.01108178f, 0.03350975f, 0.05678631f, 0.0815756f,
          0.10881804f, 0.1402365f, 0.17934017f, 0.23639278f}}}},
      {256,
       {{2, {-0.09420358f, -0.0282719f, 0.0282719f, 0.0942033f}},
        {3,
         {-0.13371243f, -0.08361249f, -0.0470437f, -0.015249f, 0.01524901f, 0.04704368f,
          0.08361248f, 0.1337126f}},
        {4,
         {-0.16852295f, -0.1275407f, -0.09961203f, -0.07719406f, -0.05781249f, -0.04021866f,
          -0.02370371f, -0.00783269f, 0.00783269f, 0.02370371f, 0.04021868f, 0.05781246f,
          0.07719407f, 0.09961203f, 0.1275409f, 0.16852276f}}}},
  };
}

constexpr int64_t kLazyDims[] = {80, 96};
constexpr int64_t kLazyBits[] = {2, 3, 4};

std::mutex& centroidLock() {
  static std::mutex m;
  return m;
}

// Guarded by centroidLock().
std::map<int64_t, BitsTable>& precomputed() {
  // Built on the first call, which C++ makes thread-safe for a local static. The reference itself
  // carries no lock, so a caller must be done with it before unlocking.
  static std::map<int64_t, BitsTable> table = builtInTable();
  return table;
}

bool isLazyDim(int64_t dim) {
  return std::find(std::begin(kLazyDims), std::end(kLazyDims), dim) != std::end(kLazyDims);
}

// The vector is copied out while the lock is held, so the caller can read the result without
// locking.
std::optional<std::vector<float>> lookup(int64_t dim, int64_t bits) {
  std::lock_guard lock(centroidLock());
  auto& table = precomputed();
  auto d = table.find(dim);
  if (d == table.end()) return std::nullopt;
  auto b = d->second.find(bits);
  if (b == d->second.end()) return std::nullopt;
  return b->second;
}

}  // namespace

std::vector<float> generateCentroids(int64_t dim, int64_t bits) {
  if (bits > 63 || bits < 0) return {};
  constexpr int kGrid = 32768;
  std::vector<float> x(kGrid), w(kGrid);
  // One coordinate of a random unit vector has density proportional to (1 - x^2)^((dim - 3) / 2).
  // For dim 64 the exponent is 30.5, which gathers the weight near zero.
  const float exponent = (static_cast<float>(dim) - 3.0f) / 2.0f;
  float total = 0.0f;
  for (int i = 0; i < kGrid; ++i) {
    x[i] = static_cast<float>(i) * 2.0f / 32767.0f - 1.0f;
    // At x = -1 the base would be zero, and a negative exponent (dim below 3) would then give an
    // infinite weight and ruin the total.
    float base = std::max(1.0f - x[i] * x[i], 1e-30f);
    w[i] = std::pow(base, exponent);
    total += w[i];
  }
  const int64_t k = int64_t{1} << bits;
  std::vector<float> c;
  c.reserve(static_cast<size_t>(k));
  float running = 0.0f;
  for (int i = 0; i < kGrid; ++i) {
    running += w[i];
    int64_t placed = static_cast<int64_t>(c.size());
    // Starting centroids sit at evenly spaced quantiles of the weight. With bits = 2 they are the
    // grid points where the running sum reaches 0.125, 0.375, 0.625 and 0.875 of the total.
    if (placed < k &&
        total * ((static_cast<float>(placed) + 0.5f) / static_cast<float>(k)) <= running)
      c.push_back(x[i]);
  }
  // A grid point places at most one centroid, so the grid can run out: bits = 16 wants 65536 from
  // 32768 points. The rest are appended at this spacing to keep the promised count.
  const float gap = 1.0f / std::sqrt(static_cast<float>(dim));
  while (static_cast<int64_t>(c.size()) < k) c.push_back(c.empty() ? -1.0f : c.back() + gap);

  std::vector<float> num(c.size()), den(c.size());
  for (int iter = 0; iter < 100; ++iter) {
    std::fill(num.begin(), num.end(), 0.0f);
    std::fill(den.begin(), den.end(), 0.0f);
    for (int i = 0; i < kGrid; ++i) {
      size_t best = 0;
      float bestDist = std::fabs(x[i] - c[0]);
      for (size_t j = 1; j < c.size(); ++j) {
        float dist = std::fabs(x[i] - c[j]);
        if (dist < bestDist) {
          bestDist = dist;
          best = j;
        }
      }
      num[best] += x[i] * w[i];
      den[best] += w[i];
    }
    // Each centroid moves to the weighted mean of its cell. An empty cell keeps its old centroid,
    // which avoids dividing zero by zero.
    for (size_t j = 0; j < c.size(); ++j)
      if (den[j] > 0.0f) c[j] = num[j] / den[j];
  }
  std::sort(c.begin(), c.end());
  return c;
}

void ensureCentroidsPopulated(int64_t dim) {
  {
    std::lock_guard lock(centroidLock());
    if (precomputed().count(dim)) return;
  }
  // Generated without the lock: 100 Lloyd passes per width are not cheap.
  BitsTable generated;
  for (int64_t bits : kLazyBits) generated[bits] = generateCentroids(dim, bits);
  std::lock_guard lock(centroidLock());
  // Two threads may both have generated this width; emplace keeps the entry that arrived first and
  // drops the other.
  precomputed().emplace(dim, std::move(generated));
}

bool isStored(int64_t dim, int64_t bits) { return lookup(dim, bits).has_value(); }

std::vector<float> centroids(int64_t dim, int64_t bits) {
  if (auto found = lookup(dim, bits)) return *found;
  // A lazy width with unlisted bits, such as (80, 5), still misses after the fill and falls
  // through to direct generation.
  if (isLazyDim(dim)) {
    ensureCentroidsPopulated(dim);
    if (auto found = lookup(dim, bits)) return *found;
  }
  return generateCentroids(dim, bits);
}

mx::array codebook(int64_t dim, int64_t bits) {
  auto c = centroids(dim, bits);
  return mx::array(c.data(), {static_cast<int>(c.size())}, mx::float32);
}

mx::array boundaries(int64_t dim, int64_t bits) {
  auto c = centroids(dim, bits);
  std::vector<float> b;
  // For (64, 2) the midpoints come to about -0.122, 0 and 0.122. A single centroid (bits = 0) has
  // no neighbour and gives an empty array.
  for (size_t j = 0; j + 1 < c.size(); ++j) b.push_back((c[j] + c[j + 1]) * 0.5f);
  if (b.empty()) return mx::zeros({0}, mx::float32);
  return mx::array(b.data(), {static_cast<int>(b.size())}, mx::float32);
}

}  // namespace corlith::TurboQuantCodebook
