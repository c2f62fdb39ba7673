// The element types of weight rows that products read in place, widened to float32 as read.
// No includes: the instruction-set files take it too (see tile_product_isa.h).
#pragma once

namespace corlith::nn {

enum class PlainElement { float32, float16, bfloat16 };

}  // namespace corlith::nn
