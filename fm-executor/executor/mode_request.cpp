/*
 * Supplies the default response limit when the request gives none.
 */
#include "fm-executor/executor/mode_request.h"

#include "fm-executor/executor/guided_output.h"

namespace corlith {

int64_t ModeRequest::tokenLimit() const {
  return requestedMaxTokens.value_or(kDefaultResponseTokenLimit);
}

}  // namespace corlith
