// Writes the bridge's event lines: compact JSON, "/" as "\/", one LF, one unbuffered write.
#pragma once

#include "platform/json/json_value.h"

namespace corlith::bridge {

class EventWriter {
 public:
  explicit EventWriter(int fd = 1) : fd_(fd) {}
  virtual ~EventWriter() = default;
  // Throws on a serialisation or write failure.
  virtual void write(const JSONObject& line);
  void writeError(std::string_view code, std::string_view message);

 private:
  int fd_;
};

// The line as written, without its LF (tests compare it).
std::string renderEventLine(const JSONObject& line);

}  // namespace corlith::bridge
