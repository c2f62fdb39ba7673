// Drives a tool-call processor over chunks as the token-stream decoder does, and shows what
// came out compactly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "runtime/tools/tool_call_processor.h"

namespace corlith::testing {

// Function tools of these names, with object parameters and no properties.
inline ToolSpecList toolsNamed(std::initializer_list<const char*> names) {
  ToolSpecList list;
  for (const char* name : names)
    list.push_back(JSONObject{
        {"type", "function"},
        {"function", JSONObject{{"name", name}, {"parameters", JSONObject{{"type", "object"}}}}}});
  return list;
}

// Every ordered output of the chunks and of the end of the stream.
inline std::vector<ToolCallProcessor::Output> streamOutputs(
    ToolCallProcessor& p, const std::vector<std::string>& chunks) {
  std::vector<ToolCallProcessor::Output> all;
  for (const auto& c : chunks)
    for (auto& o : p.processChunkOutputs(c)) all.push_back(std::move(o));
  for (auto& o : p.processEOSOutputs()) all.push_back(std::move(o));
  return all;
}

inline std::vector<ToolCallProcessor::Output> streamOutputs(
    ToolCallFormat format, const std::optional<ToolSpecList>& tools,
    const std::vector<std::string>& chunks) {
  ToolCallProcessor p(format, tools);
  return streamOutputs(p, chunks);
}

struct StreamOutcome {
  std::vector<std::string> events;  // "call:name{args}" and "reject:reason" in stream order
  std::string text;
  bool operator==(const StreamOutcome&) const = default;
};

inline void PrintTo(const StreamOutcome& o, std::ostream* os) {
  *os << "events:";
  for (const auto& e : o.events) *os << " [" << e << "]";
  std::string t = o.text.size() > 300
                      ? o.text.substr(0, 150) + "..." + o.text.substr(o.text.size() - 150)
                      : o.text;
  *os << " text(" << o.text.size() << "): [" << t << "]";
}

// With `textEvents`, a run of text between calls and rejections is a "text" event as well:
// where a chunk boundary falls may split a text, never move it across a call.
inline StreamOutcome outcomeOf(const std::vector<ToolCallProcessor::Output>& outputs,
                               bool textEvents) {
  StreamOutcome out;
  for (const auto& o : outputs) {
    switch (o.kind) {
      case ToolCallProcessor::Output::Kind::response:
        if (textEvents && !o.text.empty() && (out.events.empty() || out.events.back() != "text"))
          out.events.push_back("text");
        out.text += o.text;
        break;
      case ToolCallProcessor::Output::Kind::toolCall:
        out.events.push_back("call:" + o.toolCall->function.name +
                             writeJSON(JSONValue(o.toolCall->function.arguments)));
        break;
      case ToolCallProcessor::Output::Kind::rejectedToolCall:
        out.events.push_back("reject:" +
                             std::string(RejectedToolCall::rawValue(o.rejection->reason())));
        break;
    }
  }
  return out;
}

// The offsets a two-piece split of `text` is tried at. Every offset outside long runs of one
// repeated byte (so every marker, a few bytes either side of it and everything between markers);
// in a run, its first and last few offsets and a stride through it; and a few bytes either side
// of where a call begun at any marker reaches one of the processor's buffer limits. A split
// deep inside a run of one byte reads like its neighbours, and splitting a 70 KB value at every
// byte re-reads it seventy thousand times.
inline std::vector<size_t> splitOffsets(const std::string& text) {
  constexpr size_t kEdge = 8;      // offsets kept at either end of a run
  constexpr size_t kStride = 257;  // through a run; not a divisor of any power of two
  constexpr size_t kAround = 2;    // either side of a limit
  const size_t limits[] = {ToolCallProcessor::maximumToolCallBufferByteCount,
                           ToolCallProcessor::maxJSONFallbackBufferLength};
  std::vector<bool> take(text.size() + 1, false);
  for (size_t start = 0; start < text.size();) {
    size_t end = start;
    while (end < text.size() && text[end] == text[start]) ++end;
    for (size_t at = start; at <= end; ++at)
      if (std::min(at - start, end - at) <= kEdge || (at - start) % kStride == 0) take[at] = true;
    for (size_t limit : limits)
      for (size_t at = start + limit - kAround; at <= start + limit + kAround && at <= text.size();
           ++at)
        take[at] = true;
    start = end;
  }
  std::vector<size_t> offsets;
  for (size_t at = 1; at < text.size(); ++at)
    if (take[at]) offsets.push_back(at);
  return offsets;
}

// Fed whole, one byte at a time and split in two at each of splitOffsets(text), `run` (chunks
// to outcome) gives `expected`.
template <class Run>
void expectEveryChunkingGives(const std::string& text, const StreamOutcome& expected, Run run) {
  EXPECT_EQ(run(std::vector<std::string>{text}), expected) << "whole";
  std::vector<std::string> bytes;
  for (char ch : text) bytes.emplace_back(1, ch);
  EXPECT_EQ(run(bytes), expected) << "one byte at a time";
  for (size_t at : splitOffsets(text)) {
    StreamOutcome split = run(std::vector<std::string>{text.substr(0, at), text.substr(at)});
    if (split != expected) {
      ADD_FAILURE() << "split at " << at << ": " << ::testing::PrintToString(split);
      break;
    }
  }
}

}  // namespace corlith::testing
