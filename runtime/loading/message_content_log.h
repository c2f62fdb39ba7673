// The shared logger of message-content warnings (dropped image labels).
#pragma once

#include "platform/log/log.h"

namespace corlith {

const log::Logger& messageContentLog();

}  // namespace corlith
