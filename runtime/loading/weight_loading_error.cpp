/*
 * Builds the errors of weight loading. The three factories share one form: a fixed type name, a
 * case name equal to the factory's own name, the path and the reason as labelled, quoted fields,
 * and a message sentence that repeats both without quotes. They return the error by value, so the
 * throw is left to the caller.
 */
#include "runtime/loading/weight_loading_error.h"

namespace corlith {

WeightLoadingError WeightLoadingError::malformedSafetensors(const std::string& path,
                                                            const std::string& reason) {
  return WeightLoadingError("WeightLoading", "malformedSafetensors",
                            {labelled("path", quoted(path)), labelled("reason", quoted(reason))},
                            "Malformed safetensors file " + path + ": " + reason);
}

WeightLoadingError WeightLoadingError::unreadableFile(const std::string& path,
                                                      const std::string& reason) {
  return WeightLoadingError("WeightLoading", "unreadableFile",
                            {labelled("path", quoted(path)), labelled("reason", quoted(reason))},
                            "Cannot read weight file " + path + ": " + reason);
}

WeightLoadingError WeightLoadingError::invalidIndex(const std::string& path,
                                                    const std::string& reason) {
  return WeightLoadingError("WeightLoading", "invalidIndex",
                            {labelled("path", quoted(path)), labelled("reason", quoted(reason))},
                            "Invalid weight index " + path + ": " + reason);
}

}  // namespace corlith
