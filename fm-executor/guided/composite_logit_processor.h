// The guided modes chain logit processors (for example a penalty before the grammar mask) with
// the runtime's ordered chain: prompt and didSample reach every processor in order, process
// feeds each one the previous output (an empty chain returns the logits unchanged), and copy
// copies every member.
#pragma once

#include "runtime/generation/logit_processor.h"

namespace corlith {

using CompositeLogitProcessor = ChainedLogitProcessor;

}  // namespace corlith
