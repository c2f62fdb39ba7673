// A system-model framework binding driven by a JSON script, for tests only.
//
// Script keys (all optional):
//   "os_version": "26.4"            the operating-system version the bridge sees
//   "os_version_string": "..."      its human-readable form
//   "availability": "available" | "<reason>" | [ ... ]   one per status, the last repeats
//   "locale_supported": true
//   "context_size": 4096
//   "token_count": {"entries": 10, "schema": 0}           what tokenCount returns
//   "turns": [ turn, ... ]          one per generation; past the end the reply is "OK"
//   "record": "/path"               every framework call is appended there as a JSON line
// A turn: "snapshots": ["Hel", {"content": "Hello", "tokens": 2}, ...],
//   "tool_calls": [{"name": "...", "arguments": {...}}, ...] (called at once, each on its own
//   thread), "error": {"type": "GenerationError" | "LanguageModelError" |
//   "SystemLanguageModelError" |
//             "SessionError" | "other", "case": "..."},
//   for schema-guided replies "content": <JSON value> and "tokens": n.
#pragma once

#include <memory>
#include <string>

#include "platform/fm/framework.h"
#include "platform/json/json_value.h"

namespace corlith::testing {

std::shared_ptr<fm::Framework> makeScriptedFramework(const JSONValue& script);

}  // namespace corlith::testing
