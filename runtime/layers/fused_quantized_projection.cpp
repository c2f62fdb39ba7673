/*
 * Stacks compatible quantized projections into one layer and manages swapping a layer's own
 * projections for views of that stack. prepare() drives the work: the projections are checked and
 * concatenated, the caller's callback installs the views, and only a successful install publishes
 * the fused layer. A failed install is answered by installing the sources again and throwing. The
 * outcome stays in state_, so nothing is fused twice until invalidate() resets it. The environment
 * switch is not consulted by prepare(); it counts only if the caller passes it as `enabled`.
 */
#include "runtime/layers/fused_quantized_projection.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <typeinfo>

namespace corlith::layers {

namespace mx = mlx::core;

namespace {

// Rethrowing is the way to reach the exception behind the pointer. `e` must not be null, which is
// why the rollback pointer is tested before it is described.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describeError(ex);
  } catch (...) {
    return "unknown error";
  }
}

std::string preparationMessage(const std::exception_ptr& installation,
                               const std::exception_ptr& rollback) {
  std::string m = "unable to install fused projection views (" + describe(installation) + "); ";
  if (rollback)
    m += "restoring the original projections also failed (" + describe(rollback) + ")";
  else
    m += "the original projections were restored";
  return m;
}

std::shared_ptr<nn::QuantizedLinear> frozenLayer(mx::array w, mx::array s,
                                                 std::optional<mx::array> b,
                                                 const nn::QuantizedLinear& like) {
  auto layer = std::make_shared<nn::QuantizedLinear>(
      std::move(w), std::move(s), std::move(b), std::nullopt, like.groupSize, like.bits, like.mode);
  layer->freeze();
  return layer;
}

mx::array rows(const mx::array& a, int start, int stop) {
  return mx::slice(a, {start, 0}, {stop, a.shape(1)});
}

}  // namespace

std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(
    const std::vector<std::shared_ptr<nn::Linear>>& linears) {
  if (linears.size() < 2) return std::nullopt;
  std::vector<const nn::QuantizedLinear*> q;
  for (const auto& l : linears) {
    if (!l) return std::nullopt;
    const nn::Linear& layer = *l;
    // The exact type is required, not just a derived one: a subclass could compute something else
    // in its forward pass. It also makes the static_cast below valid.
    if (typeid(layer) != typeid(nn::QuantizedLinear)) return std::nullopt;
    q.push_back(static_cast<const nn::QuantizedLinear*>(l.get()));
  }
  const auto& first = *q[0];
  // The first layer is checked alone because the loop compares the others with its column counts,
  // which needs two dimensions. Weight columns are packed, so only the row count can be compared
  // with a layer width.
  if (first.bias || first.weight.ndim() != 2 || first.weight.shape(0) != first.outputDims() ||
      first.scales.ndim() != 2 || first.scales.shape(0) != first.outputDims())
    return std::nullopt;
  if (first.biases && first.biases->shape() != first.scales.shape()) return std::nullopt;
  const bool affine = first.biases.has_value();
  for (const auto* l : q) {
    if (l->bias || l->bits != first.bits || l->groupSize != first.groupSize ||
        l->mode != first.mode || l->inputDims() != first.inputDims())
      return std::nullopt;
    if (l->weight.ndim() != 2 || l->weight.shape(0) != l->outputDims() ||
        l->weight.shape(1) != first.weight.shape(1) || l->weight.dtype() != first.weight.dtype())
      return std::nullopt;
    if (l->scales.ndim() != 2 || l->scales.shape(0) != l->outputDims() ||
        l->scales.shape(1) != first.scales.shape(1) || l->scales.dtype() != first.scales.dtype())
      return std::nullopt;
    if (l->biases.has_value() != affine) return std::nullopt;
    if (affine &&
        (l->biases->shape() != l->scales.shape() || l->biases->dtype() != first.biases->dtype()))
      return std::nullopt;
  }
  // Stacking along axis 0 needs equal column counts only, so the projections may differ in output
  // width.
  std::vector<mx::array> ws, ss, bs;
  for (const auto* l : q) {
    ws.push_back(l->weight);
    ss.push_back(l->scales);
    if (affine) bs.push_back(*l->biases);
  }
  auto W = mx::concatenate(ws, 0);
  auto S = mx::concatenate(ss, 0);
  std::optional<mx::array> B;
  if (affine) B = mx::concatenate(bs, 0);
  // Materialise now so that no forward call pays for the concatenation.
  if (B)
    mx::eval(W, S, *B);
  else
    mx::eval(W, S);

  FusedQuantizedLinearProjection result{frozenLayer(W, S, B, first), {}};
  // `m` is the first row of the current source. Output widths 64, 64 and 8 give rows [0, 64), [64,
  // 128) and [128, 136).
  int m = 0;
  for (const auto* l : q) {
    int n = l->outputDims();
    std::optional<mx::array> viewBiases;
    if (B) viewBiases = rows(*B, m, m + n);
    result.sourceViews.push_back(
        frozenLayer(rows(W, m, m + n), rows(S, m, m + n), viewBiases, first));
    m += n;
  }
  return result;
}

// The base class is initialised before the members, so both messages are built before the pointers
// are moved from.
FusedQuantizedLinearPreparationError::FusedQuantizedLinearPreparationError(
    std::exception_ptr installation, std::exception_ptr rollback)
    : Error("FusedQuantizedLinearPreparation", "preparationFailed",
            {quoted(preparationMessage(installation, rollback))},
            preparationMessage(installation, rollback)),
      installation_(std::move(installation)),
      rollback_(std::move(rollback)) {}

bool FusedQuantizedLinearProjectionCache::prepare(
    bool enabled, const std::vector<std::shared_ptr<nn::Linear>>& linears,
    const Install& installSourceModules) {
  if (!enabled) return false;
  // Once ready, neither `linears` nor the callback is looked at again, so an owner whose
  // projections change must call invalidate() first.
  switch (state_) {
    case State::ready:
      return fused_ != nullptr;
    case State::preparing:
    case State::ineligible:
      return false;
    case State::unprepared:
      break;
  }
  // Set before the callback runs, so that an invalidate() triggered by the install is ignored and
  // a nested prepare() returns false.
  state_ = State::preparing;
  auto fusion = fuseQuantizedLinearProjections(linears);
  if (!fusion || fusion->sourceViews.size() != linears.size()) {
    state_ = State::ineligible;
    return false;
  }
  std::exception_ptr installation;
  try {
    installSourceModules({fusion->sourceViews.begin(), fusion->sourceViews.end()});
  } catch (...) {
    installation = std::current_exception();
  }
  if (!installation) {
    fused_ = fusion->fused;
    state_ = State::ready;
    return true;
  }
  std::exception_ptr rollback;
  try {
    installSourceModules(linears);
  } catch (...) {
    rollback = std::current_exception();
  }
  // Ineligible rather than unprepared, so that later calls return false instead of repeating the
  // failed install.
  fused_ = nullptr;
  state_ = State::ineligible;
  throw FusedQuantizedLinearPreparationError(installation, rollback);
}

void FusedQuantizedLinearProjectionCache::invalidate() {
  if (state_ == State::preparing) return;
  fused_ = nullptr;
  state_ = State::unprepared;
}

// " Off " is trimmed and lowered to "off", giving false; an empty value or "no" matches none of
// the three words and gives true.
bool parseFourGDNSwitch(const char* value) {
  if (!value) return true;
  std::string s(value);
  // Taking unsigned char matters: std::isspace is undefined for negative char values.
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && isSpace(s[start])) ++start;
  s.erase(0, start);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(s == "0" || s == "false" || s == "off");
}

bool qwen35FourGDNEnabled() {
  static const bool enabled = parseFourGDNSwitch(std::getenv("MLX_QWEN_FOUR_GDN"));
  return enabled;
}

}  // namespace corlith::layers
