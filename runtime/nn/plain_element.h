// The float element types that loops read in place, widened to float32 as they are read
// (weight rows of a product, a row of logits).
// No includes: the instruction-set files take it too (see tile_product_isa.h).
#pragma once

namespace corlith::nn {

enum class PlainElement { float32, float16, bfloat16 };

}  // namespace corlith::nn
