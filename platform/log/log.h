// Logging in place of the platform's unified log: a subsystem and a category per logger.
// Silent by default. CORLITH_LOG=stderr or CORLITH_LOG=<file path> turns it on
// (CORLITH_LOG_LEVEL=debug|info|warning|error, default info). Never writes to standard output.
//
// Library notices (a missing chat template, a decoding fallback) go through `notice()`.
// By default they print to standard output, as a library user expects; the two bridge
// programs route them into the log, so their standard output carries only JSON lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corlith::log {

enum class Level { debug = 0, info = 1, warning = 2, error = 3 };

struct Record {
  Level level;
  std::string subsystem;
  std::string category;
  std::string message;
};

using Sink = std::function<void(const Record&)>;

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  void debug(std::string_view message) const { write(Level::debug, message); }
  void info(std::string_view message) const { write(Level::info, message); }
  void warning(std::string_view message) const { write(Level::warning, message); }
  void error(std::string_view message) const { write(Level::error, message); }
  bool enabled(Level level) const;

 private:
  void write(Level level, std::string_view message) const;
  std::string subsystem_;
  std::string category_;
};

// Replaces the process's log sink (nullptr: back to the environment's choice).
void setSink(Sink sink);

// Collects records while alive (tests).
class CapturingSink {
 public:
  CapturingSink();
  ~CapturingSink();
  std::vector<Record> records() const;

 private:
  struct State;
  State* state_;
};

// Library notices: plain text lines meant for a person.
void notice(std::string_view text);
using NoticeSink = std::function<void(std::string_view)>;
void setNoticeSink(NoticeSink sink);  // nullptr: standard output
// Sends notices to the log under the given subsystem (what the bridge programs do).
void routeNoticesToLog(std::string subsystem);

}  // namespace corlith::log
