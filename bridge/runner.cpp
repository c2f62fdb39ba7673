#include "bridge/runner.h"

#include <csignal>

#include "bridge/event_writer.h"
#include "bridge/mlx_bridge.h"
#include "bridge/request.h"
#include "bridge/request_error.h"
#include "bridge/request_log.h"
#include "platform/io/line_reader.h"
#include "platform/log/log.h"
#include "platform/unicode/unicode.h"

namespace corlith::bridge {

std::string generationFailedMessage(const std::exception& e) {
  return unicode::graphemePrefix(describeError(e), 512);
}

namespace {
// Shows the request log what each request wrote (its prompt and completion tokens).
class LoggedWriter : public EventWriter {
 public:
  using EventWriter::EventWriter;
  void write(const JSONObject& line) override {
    EventWriter::write(line);
    request_log::sawLine(line);
  }
};
}  // namespace

int runMain(const std::vector<std::string>& args, int inFd, int outFd) {
  // A closed pipe is a write error we report, not a signal that kills us.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard output carries only JSON lines; library notices go to the log.
  log::routeNoticesToLog("corlith.bridge");
  LoggedWriter writer(outFd);
  if (args.size() != 1 || args[0] != "--stdio") {
    try {
      writer.writeError("invalid-mode", "Use the private stdio model bridge.");
    } catch (...) {
      return 1;
    }
    return 0;
  }

  MLXBridge bridge;
  LineReader reader(inFd, kMaxRequestBytes);
  while (auto line = reader.next()) {
    request_log::begin();
    try {
      // Repairing never shortens a line: one already over the limit is refused unread.
      if (line->size() > kMaxRequestBytes) refuseLongLine(line->size());
      CheckedRequest request = checkRequest(unicode::repairUtf8(*line));
      bridge.handle(request, writer);
      request_log::end("done");
    } catch (const RequestError& e) {
      request_log::end(std::string("failed: ") + e.code());
      try {
        writer.writeError(e.code(), e.code());
      } catch (...) {
        return 1;
      }
    } catch (const std::exception& e) {
      std::string message = generationFailedMessage(e);
      request_log::end("failed: generation-failed: " + message);
      try {
        writer.writeError("generation-failed", message);
      } catch (...) {
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace corlith::bridge
