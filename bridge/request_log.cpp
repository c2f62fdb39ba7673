/*
 * Collects facts about the running request in one static Record and turns them into a single info
 * line. begin() resets the record, the marks, refusals and written lines fill it in while the
 * request runs, and end() formats it without clearing it. The record has no lock, so these calls
 * must not overlap between threads.
 */
#include "bridge/request_log.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"

namespace corlith::bridge::request_log {

namespace {

using Clock = std::chrono::steady_clock;

struct Phase {
  std::string name;
  double milliseconds;
};

// start stays fixed for the total time, while last moves forward with each mark().
struct Record {
  Clock::time_point start;
  Clock::time_point last;
  std::vector<Phase> phases;
  std::string refusal;
  std::string finish;
  // -1 means the count was not seen, and end() then leaves it out; 0 is a real count.
  int64_t promptTokens = -1;
  int64_t completionTokens = -1;
  int64_t textLines = 0;
};

Record& current() {
  static Record record;
  return record;
}

const log::Logger& logger() {
  static const log::Logger l("corlith.bridge", "request");
  return l;
}

// A long value is cut: the log names it, it does not keep it.
std::string shortened(std::string text) {
  constexpr size_t kMost = 120;
  // A text of 300 bytes becomes its first 120 followed by "... (300 bytes)".
  if (text.size() > kMost)
    text = text.substr(0, kMost) + "... (" + std::to_string(text.size()) + " bytes)";
  return text;
}

std::string milliseconds(double ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f ms", ms);
  return buffer;
}

}  // namespace

void begin() {
  Record& r = current();
  r = Record{};
  r.start = r.last = Clock::now();
}

void mark(std::string_view phase) {
  Record& r = current();
  auto now = Clock::now();
  // Marks made 200 ms and 250 ms after begin() record phases of 200 ms and 50 ms. A step that sets
  // no mark has its time counted in the next phase.
  r.phases.push_back(
      {std::string(phase), std::chrono::duration<double, std::milli>(now - r.last).count()});
  r.last = now;
}

void refused(std::string_view check, const JSONValue* value) {
  refused(check, value ? "got " + shortened(writeJSON(*value)) : std::string("absent"));
}

void refused(std::string_view check, std::string_view detail) {
  current().refusal = std::string(check) + ": " + std::string(detail);
}

void sawLine(const JSONObject& line) {
  Record& r = current();
  const JSONValue* event = line.find("event");
  if (!event || !event->isString()) return;
  const std::string& kind = event->asString();
  auto integer = [&](const char* key) {
    const JSONValue* v = line.find(key);
    // A missing or non-integer field gives the same -1 as a count that was not seen.
    return v && v->isInt() ? v->asInt() : int64_t(-1);
  };
  if (kind == "metadata") r.promptTokens = integer("prompt_tokens");
  if (kind == "text") ++r.textLines;
  if (kind == "done") {
    const JSONValue* finish = line.find("finish_reason");
    r.finish = finish && finish->isString() ? finish->asString() : "";
    r.completionTokens = integer("completion_tokens");
  }
}

void end(std::string_view outcome) {
  const log::Logger& l = logger();
  // Tested first so that no text is built when the info level is off.
  if (!l.enabled(log::Level::info)) return;
  const Record& r = current();
  std::string text = "request " + std::string(outcome);
  if (!r.refusal.empty()) text += " (" + r.refusal + ")";
  if (!r.finish.empty()) text += ", finish " + r.finish;
  if (r.promptTokens >= 0) text += ", " + std::to_string(r.promptTokens) + " prompt tokens";
  if (r.completionTokens >= 0)
    text += ", " + std::to_string(r.completionTokens) + " completion tokens";
  if (r.textLines > 0) text += ", " + std::to_string(r.textLines) + " text lines";
  std::string times;
  for (const Phase& p : r.phases) {
    times += times.empty() ? "" : ", ";
    times += p.name + " " + milliseconds(p.milliseconds);
    // A decode of 500 ms for 20 tokens adds "(25.0 ms a token)". The test on the count keeps out
    // both the unknown -1 and a division by zero.
    if (p.name == "decode" && r.completionTokens > 0 && p.milliseconds > 0)
      times += " (" + milliseconds(p.milliseconds / static_cast<double>(r.completionTokens)) +
               " a token)";
  }
  times += times.empty() ? "" : ", ";
  // Measured from begin() to now, so it also includes the time after the last mark and can exceed
  // the sum of the phases.
  times += "total " +
           milliseconds(std::chrono::duration<double, std::milli>(Clock::now() - r.start).count());
  text += "; " + times;
  l.info(text);
}

}  // namespace corlith::bridge::request_log
