// Splits a stream of generated text into reasoning and response segments by the model's
// reasoning delimiters: delimiters removed, whitespace at the seams trimmed, a delimiter split
// across pieces still recognised. Only the held-back tail (shorter than the longest
// delimiter) is searched again; released text never is.
//
//   ReasoningEventEmitter emitter(QwenReasoningProtocol::tagged(), false);
//   emitter.process("<th");            // {}
//   emitter.process("ink>Plan");       // {reasoning("Plan")}
//   emitter.finalize();                // whatever was held back
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "runtime/loading/reasoning_config.h"

namespace corlith {

class ReasoningEventEmitter {
 public:
  struct Segment {
    enum class Kind { reasoning, response };
    Kind kind;
    std::string text;
    static Segment reasoning(std::string t) { return {Kind::reasoning, std::move(t)}; }
    static Segment response(std::string t) { return {Kind::response, std::move(t)}; }
    bool operator==(const Segment&) const = default;
  };

  ReasoningEventEmitter(const ReasoningConfig& config, bool primedInside);

  // The segments this piece completes, in output order.
  std::vector<Segment> process(const std::string& piece);
  // The held-back text at the end of the output (no segment or one).
  std::vector<Segment> finalize();

  bool isInsideReasoning() const { return inside_; }
  bool hasClosedReasoning() const { return hasClosedReasoning_; }
  const std::string& pendingPrefix() const { return pendingPrefix_; }

  // Whether a rendered prompt leaves the model inside an opened reasoning block.
  static bool promptEndsInsideReasoning(const std::string& renderedPromptTail,
                                        const ReasoningConfig& config);

 private:
  void appendSegment(const std::string& text, bool trimmingTrailing, std::vector<Segment>& into);

  std::string startDelimiter_;
  std::string endDelimiter_;
  std::vector<std::string> endDelimiters_;  // the end delimiter first, then the implicit ones
  bool inside_;
  std::string pendingPrefix_;
  bool pendingLeadingTrim_ = false;
  bool hasClosedReasoning_ = false;
};

}  // namespace corlith
