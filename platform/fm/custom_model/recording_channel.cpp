/*
 * Stores sent events under a mutex and renders them on request. The readers work on the copy that
 * `events` returns, so the lock is not held while they render, and an event sent meanwhile is
 * missing from that result.
 */
#include "platform/fm/custom_model/recording_channel.h"

#include "platform/json/json.h"

namespace corlith::fm::custom {

void RecordingChannel::send(Event event) {
  std::lock_guard lock(mutex_);
  // Written under the same lock as the store, so stream and list agree in order, and before the
  // move below, which gives the event away.
  if (out_) *out_ << writeJSON(event.describe()) << '\n' << std::flush;
  events_.push_back(std::move(event));
}

std::vector<RecordingChannel::Event> RecordingChannel::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingChannel::lines() const {
  std::vector<std::string> out;
  for (const auto& e : events()) out.push_back(writeJSON(e.describe()));
  return out;
}

std::vector<JSONValue> RecordingChannel::values() const {
  std::vector<JSONValue> out;
  for (const auto& e : events()) out.push_back(e.describe());
  return out;
}

std::string RecordingChannel::text(Event::Kind kind) const {
  std::string out;
  for (const auto& e : events()) {
    if (e.kind != kind) continue;
    // Usage and metadata updates add nothing, and tool calls match neither branch, so asking for
    // that kind gives an empty string.
    if (const auto* r = std::get_if<Response::Action>(&e.action)) {
      if (const auto* t = std::get_if<Response::AppendText>(r)) out += t->text;
    } else if (const auto* r2 = std::get_if<Reasoning::Action>(&e.action)) {
      out += std::get<Reasoning::AppendText>(*r2).text;
    }
  }
  return out;
}

}  // namespace corlith::fm::custom
