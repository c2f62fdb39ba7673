// The log channel of rotation-quantized loading: subsystem "tesserix", category "paroquant".
// The platform log's "default" level is written as a warning here (it sits above info).
#pragma once

#include "platform/log/log.h"

namespace corlith::paro {

const log::Logger& paroLogger();

}  // namespace corlith::paro
