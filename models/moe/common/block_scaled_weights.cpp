/*
 * Restores weight matrices by multiplying each square block by its own scale. The map function
 * pairs every scale with its weight by name, replaces the weight with the result of
 * dequantizeBlockScaled and then removes the scales. Types and shapes are checked before any
 * arithmetic.
 */
#include "models/moe/common/block_scaled_weights.h"

#include <mlx/ops.h>

#include <vector>

namespace corlith::moe {

namespace mx = mlx::core;

namespace {

std::vector<int> dims(const mx::array& a) {
  return std::vector<int>(a.shape().begin(), a.shape().end());
}

// The search resumes at the erased position because the following text has moved there. The part
// must not be empty, as an empty one would match forever.
std::string removingAll(std::string text, const std::string& part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
  return text;
}

}  // namespace

mx::array dequantizeBlockScaled(const mx::array& weight, const mx::array& scaleInv,
                                const std::string& name, int blockSize, mx::Dtype dtype) {
  if (!mx::issubdtype(weight.dtype(), mx::floating))
    throw nn::ModuleError::mismatchedDtype(name, "floating", "integer (undecoded codes)");
  if (weight.ndim() != 2) throw nn::ModuleError::mismatchedShape(name, {-1, -1}, dims(weight));
  const int m = weight.shape(0), n = weight.shape(1);
  // Rounds up, so a partial edge block has a scale too: 300 rows in blocks of 128 give (300 + 127)
  // / 128 = 3 block rows, and 84 rows of padding.
  const int rows = (m + blockSize - 1) / blockSize, cols = (n + blockSize - 1) / blockSize;
  if (scaleInv.ndim() != 2 || scaleInv.shape(0) != rows || scaleInv.shape(1) != cols)
    throw nn::ModuleError::mismatchedShape(name + "_scale_inv", {rows, cols}, dims(scaleInv));
  const int padRows = rows * blockSize - m, padCols = cols * blockSize - n;
  auto w = mx::astype(weight, mx::float32);
  if (padRows > 0 || padCols > 0) w = mx::pad(w, {{0, padRows}, {0, padCols}}, mx::array(0.0f));
  // Splitting each axis into block and offset lets a [rows, 1, cols, 1] scale broadcast over whole
  // blocks. With blocks of 128, element (130, 5) becomes (1, 2, 0, 5) and takes scale (1, 0).
  w = mx::reshape(w, {rows, blockSize, cols, blockSize});
  auto s = mx::reshape(mx::astype(scaleInv, mx::float32), {rows, 1, cols, 1});
  w = mx::reshape(mx::multiply(w, s), {rows * blockSize, cols * blockSize});
  // A copy, so the padded buffer is not kept alive behind a view.
  if (padRows > 0 || padCols > 0) w = mx::contiguous(mx::slice(w, {0, 0}, {m, n}));
  return mx::astype(w, dtype);
}

nn::WeightMap dequantizeBlockScaledWeights(nn::WeightMap weights) {
  // Names are gathered first so that nothing is erased while the map is being iterated. The scales
  // go last, since the loop in between still reads them.
  std::vector<std::string> scaleNames;
  for (const auto& [name, _] : weights)
    if (name.find("weight_scale_inv") != std::string::npos) scaleNames.push_back(name);
  for (const auto& scaleName : scaleNames) {
    auto weightName = removingAll(scaleName, "_scale_inv");
    auto weight = weights.find(weightName);
    if (weight != weights.end())
      weight->second = dequantizeBlockScaled(weight->second, weights.at(scaleName), weightName);
  }
  for (const auto& scaleName : scaleNames) weights.erase(scaleName);
  return weights;
}

}  // namespace corlith::moe
