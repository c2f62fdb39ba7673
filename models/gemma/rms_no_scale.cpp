/*
 * Normalises through MLX's fused RMS kernel, passing nullopt where a weight would go.
 */
#include "models/gemma/rms_no_scale.h"

#include <mlx/fast.h>

namespace corlith::gemma {

mlx::core::array RMSNoScale::operator()(const mlx::core::array& x) const {
  return mlx::core::fast::rms_norm(x, std::nullopt, eps);
}

}  // namespace corlith::gemma
