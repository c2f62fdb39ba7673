/*
 * Measures and slices the text part of a model input. lastAxisRange passes its slicing function to
 * indexed, which applies it to tokens and mask alike and so keeps them aligned.
 */
#include "runtime/loading/lm_input.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

namespace corlith {

namespace mx = mlx::core;

LMInput::Text::Text(mx::array t, std::optional<mx::array> m)
    : tokens(std::move(t)), mask(std::move(m)) {}

int LMInput::Text::cacheSequenceLength() const { return tokens.ndim() == 0 ? 0 : tokens.shape(-1); }

std::optional<std::vector<int>> LMInput::Text::sequenceLengths() const {
  if (mask) {
    // A mask [[1, 1, 0], [1, 1, 1]] gives {2, 3}.
    auto sums = mx::sum(mx::astype(*mask, mx::int32), -1);
    sums = mx::astype(mx::flatten(sums), mx::int32);
    // The sum is lazy, so it must be evaluated before its data pointer is read.
    mx::eval(sums);
    const int32_t* p = sums.data<int32_t>();
    return std::vector<int>(p, p + sums.size());
  }
  if (tokens.ndim() == 2) return std::vector<int>(tokens.shape(0), tokens.shape(1));
  return std::nullopt;
}

LMInput::Text LMInput::Text::indexed(const Indexer& index) const {
  std::optional<mx::array> m;
  if (mask) m = index(*mask);
  return Text(index(tokens), m);
}

LMInput::Text LMInput::Text::indexedTokens(const Indexer& index) const {
  return Text(index(tokens), mask);
}

LMInput::Text LMInput::Text::lastAxisRange(int start, std::optional<int> end) const {
  return indexed([&](const mx::array& a) {
    int n = a.shape(-1);
    // Bounds are clamped, not rejected. For length 10, start -3 gives [7, 10) and start -12 gives
    // [0, 10); start 8 with end 5 becomes the empty range [8, 8).
    int s = start < 0 ? std::max(0, n + start) : std::min(start, n);
    int e = end ? (*end < 0 ? std::max(0, n + *end) : std::min(*end, n)) : n;
    if (e < s) e = s;
    mx::Shape lo(a.ndim(), 0), hi = a.shape();
    lo.back() = s;
    hi.back() = e;
    return mx::slice(a, lo, hi);
  });
}

}  // namespace corlith
