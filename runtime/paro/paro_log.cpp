/*
 * Builds one process-wide logger on first use and never destroys it.
 */
#include "runtime/paro/paro_log.h"

namespace corlith::paro {

const log::Logger& paroLogger() {
  static const log::Logger* logger = new log::Logger("tesserix", "paroquant");
  return *logger;
}

}  // namespace corlith::paro
