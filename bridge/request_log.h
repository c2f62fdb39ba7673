// The log line of each request (CORLITH_LOG, category "request"): its outcome, which check
// refused it and the value it got, and how long its load, prompt, prefill and decode took.
// The wire lines carry none of this; one request runs at a time, so one record serves.
#pragma once

#include <string_view>

#include "platform/json/json_value.h"

namespace corlith::bridge::request_log {

// The line loop, before a request's checks.
void begin();
// The part of the request that ended just now ("load", "prompt", "prefill", "decode"): its time
// runs from the previous mark.
void mark(std::string_view phase);
// A field check that fails the request with "invalid-request": what was checked and the value
// it got (none when the key is absent).
void refused(std::string_view check, const JSONValue* value);
void refused(std::string_view check, std::string_view detail);
// The line loop, after the request's last line: "done" or the error line's code and message.
void end(std::string_view outcome);

// What the writer saw of the request's own lines, for the outcome.
void sawLine(const JSONObject& line);

}  // namespace corlith::bridge::request_log
