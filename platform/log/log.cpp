/*
 * Sends log records to an installed sink or, failing that, to the stream chosen by the
 * environment, and sends notices along a separate path. One process-wide Global holds both sinks,
 * the stream and the level, all guarded by its mutex. Log sinks run with that mutex held, so they
 * must not log or call setSink; notice sinks run after it is released and may log.
 */
#include "platform/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace corlith::log {

namespace {
struct Global {
  std::mutex mutex;
  Sink sink;
  bool envChecked = false;
  Level minLevel = Level::info;
  FILE* file = nullptr;
  NoticeSink noticeSink;
};

Global& global() {
  static Global* g = new Global();  // never destroyed: loggers may run during exit
  return *g;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
  }
  return "?";
}

// Called with the mutex held.
void checkEnvironment(Global& g) {
  // The variables are read once, at the first enabled or write call; later changes to them have no
  // effect.
  if (g.envChecked) return;
  g.envChecked = true;
  if (const char* lvl = std::getenv("CORLITH_LOG_LEVEL")) {
    if (!std::strcmp(lvl, "debug"))
      g.minLevel = Level::debug;
    else if (!std::strcmp(lvl, "warning"))
      g.minLevel = Level::warning;
    else if (!std::strcmp(lvl, "error"))
      g.minLevel = Level::error;
  }
  const char* dest = std::getenv("CORLITH_LOG");
  if (!dest || !*dest) return;
  if (!std::strcmp(dest, "stderr"))
    g.file = stderr;
  else
    g.file = std::fopen(dest, "a");
}
}  // namespace

bool Logger::enabled(Level level) const {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  checkEnvironment(g);
  // The minimum level applies to the stream alone; a sink receives records of every level.
  return g.sink || (g.file && level >= g.minLevel);
}

void Logger::write(Level level, std::string_view message) const {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  checkEnvironment(g);
  if (g.sink) {
    g.sink(Record{level, subsystem_, category_, std::string(message)});
    return;
  }
  if (g.file && level >= g.minLevel) {
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(g.file, "[%s] %s/%s: %.*s\n", levelName(level), subsystem_.c_str(),
                 category_.c_str(), static_cast<int>(message.size()), message.data());
    std::fflush(g.file);
  }
}

void setSink(Sink sink) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  g.sink = std::move(sink);
}

struct CapturingSink::State {
  std::mutex mutex;
  std::vector<Record> records;
};

CapturingSink::CapturingSink() : state_(new State) {
  State* s = state_;
  // Captures the state pointer rather than this, so the sink depends on nothing but State.
  setSink([s](const Record& r) {
    std::lock_guard lock(s->mutex);
    s->records.push_back(r);
  });
}

CapturingSink::~CapturingSink() {
  // The sink must go before the state it writes to. setSink waits for the mutex held during sink
  // calls, so no record is being added when the state is deleted.
  setSink(nullptr);
  delete state_;
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

void notice(std::string_view text) {
  NoticeSink sink;
  {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    // Copied so that the call happens outside the lock: the sink from routeNoticesToLog logs,
    // which takes this same mutex and would deadlock.
    sink = g.noticeSink;
  }
  if (sink) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void setNoticeSink(NoticeSink sink) {
  Global& g = global();
  std::lock_guard lock(g.mutex);
  g.noticeSink = std::move(sink);
}

void routeNoticesToLog(std::string subsystem) {
  // std::function needs a copyable target, and notice copies the sink for each call; the shared
  // pointer lets the copies use one Logger.
  auto logger = std::make_shared<Logger>(std::move(subsystem), "notice");
  setNoticeSink([logger](std::string_view text) { logger->info(text); });
}

}  // namespace corlith::log
