// A generation channel for test programs: records every event as one JSON line, in the order
// sent, and optionally writes the lines to a stream as they arrive.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/fm/custom_model/generation_channel.h"

namespace corlith::fm::custom {

class RecordingChannel : public LanguageModelExecutorGenerationChannel {
 public:
  explicit RecordingChannel(std::ostream* out = nullptr) : out_(out) {}

  void send(Event event) override;

  std::vector<Event> events() const;
  // Each event's description as compact JSON.
  std::vector<std::string> lines() const;
  std::vector<JSONValue> values() const;
  // The texts of the response (or reasoning) append events, joined.
  std::string text(Event::Kind kind = Event::Kind::response) const;

 private:
  std::ostream* out_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace corlith::fm::custom
