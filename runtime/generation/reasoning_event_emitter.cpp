/*
 * Separates streamed text into reasoning and response segments as it arrives. Each piece is joined
 * to the tail held back earlier and searched for the delimiters that matter in the current state.
 * A match releases the text before it and flips the state; with no match, everything is released
 * except a tail that may be the start of a delimiter. Matching and trimming work on whole
 * characters, so boundary lists are computed next to the byte offsets. Pieces must be processed in
 * order, with finalize called after the last one.
 */
#include "runtime/generation/reasoning_event_emitter.h"

#include <algorithm>
#include <optional>

#include "platform/unicode/unicode.h"

namespace corlith {

namespace {

// A character is whitespace when its first scalar is.
bool isWhitespaceCharacter(std::string_view character) {
  return !character.empty() && unicode::isWhiteSpace(unicode::decodeUtf8At(character, 0).value);
}

std::string trimLeading(const std::string& text) {
  // The boundaries run from offset 0 to the end of the text, one more than there are characters.
  // The code indexes them unchecked, so even empty text must yield one entry.
  auto b = unicode::graphemeBoundaries(text);
  size_t i = 0;
  while (i + 1 < b.size() &&
         isWhitespaceCharacter(std::string_view(text).substr(b[i], b[i + 1] - b[i])))
    ++i;
  return text.substr(b[i]);
}

std::string trimTrailing(const std::string& text) {
  auto b = unicode::graphemeBoundaries(text);
  size_t j = b.size() - 1;  // characters [0, j) are kept
  while (j > 0 && isWhitespaceCharacter(std::string_view(text).substr(b[j - 1], b[j] - b[j - 1])))
    --j;
  return text.substr(0, b[j]);
}

bool onBoundary(const std::vector<size_t>& boundaries, size_t offset) {
  return std::binary_search(boundaries.begin(), boundaries.end(), offset);
}

// Byte offset of the first occurrence of `needle` that starts and ends between characters.
std::optional<size_t> findCharacters(const std::string& text, const std::vector<size_t>& boundaries,
                                     const std::string& needle) {
  // A byte match is rejected when its edge falls inside a character, for instance when a combining
  // mark follows the delimiter's last letter. The search then resumes one byte later.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    if (onBoundary(boundaries, at) && onBoundary(boundaries, at + needle.size())) return at;
  return std::nullopt;
}

// The longest tail of `text`, in characters, that begins some delimiter without completing it.
size_t heldBackTailLength(const std::string& text, const std::vector<size_t>& boundaries,
                          const std::vector<std::string>& delimiters) {
  size_t textLength = boundaries.size() - 1;
  size_t best = 0;
  for (const auto& d : delimiters) {
    if (d.empty()) continue;
    size_t dLength = unicode::graphemeCount(d);
    // Tries the longest tail first and stops at the best length so far, so later delimiters can
    // only lengthen the result. With delimiter [/R], the text "Plan [/" starts at 3 characters and
    // matches at 2.
    for (size_t n = std::min(dLength - 1, textLength); n > best; --n) {
      if (text.compare(boundaries[textLength - n], std::string::npos,
                       unicode::graphemePrefix(d, n)) == 0) {
        best = n;
        break;
      }
    }
  }
  return best;
}

}  // namespace

ReasoningEventEmitter::ReasoningEventEmitter(const ReasoningConfig& config, bool primedInside)
    : startDelimiter_(config.startDelimiter),
      endDelimiter_(config.endDelimiter),
      inside_(primedInside) {
  endDelimiters_.push_back(endDelimiter_);
  // An implicit delimiter equal to the real one is dropped, and process treats that text as the
  // real one and removes it.
  for (const auto& d : config.implicitEndDelimiters)
    if (d != endDelimiter_) endDelimiters_.push_back(d);
}

void ReasoningEventEmitter::appendSegment(const std::string& text, bool trimmingTrailing,
                                          std::vector<Segment>& into) {
  if (text.empty()) return;
  // The flag stays set until some text survives trimming, so whitespace spread over several pieces
  // after a delimiter is still dropped.
  std::string t = pendingLeadingTrim_ ? trimLeading(text) : text;
  if (trimmingTrailing) t = trimTrailing(t);
  if (t.empty()) return;
  pendingLeadingTrim_ = false;
  // The kind comes from inside_ at this moment, so process has to append the text before a
  // delimiter before it flips the state.
  into.push_back(inside_ ? Segment::reasoning(std::move(t)) : Segment::response(std::move(t)));
}

std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::process(
    const std::string& piece) {
  std::string working = pendingPrefix_ + piece;
  pendingPrefix_.clear();
  std::vector<Segment> out;
  while (true) {
    // Chosen anew on each round, because one piece can both open and close a reasoning block.
    std::vector<std::string> candidates =
        inside_ ? endDelimiters_ : std::vector<std::string>{startDelimiter_};
    auto boundaries = unicode::graphemeBoundaries(working);
    std::optional<size_t> lo;
    size_t matched = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].empty()) continue;
      auto at = findCharacters(working, boundaries, candidates[i]);
      // The earliest match wins, whatever its place in the list.
      if (at && (!lo || *at < *lo)) lo = at, matched = i;  // ties keep the earlier candidate
    }
    if (!lo) {
      size_t k = heldBackTailLength(working, boundaries, candidates);
      size_t cut = boundaries[boundaries.size() - 1 - k];
      // Trailing whitespace is kept here because more text of the same kind may follow. Once
      // released, it is not trimmed if the next piece starts with a delimiter.
      appendSegment(working.substr(0, cut), false, out);
      pendingPrefix_ = working.substr(cut);
      return out;
    }
    const std::string& delimiter = candidates[matched];
    size_t hi = *lo + delimiter.size();
    appendSegment(working.substr(0, *lo), true, out);
    if (inside_) {
      // Set at the first close and not reset, even if a later block opens.
      hasClosedReasoning_ = true;
      inside_ = false;
      if (delimiter == endDelimiter_) {
        working = working.substr(hi);
        pendingLeadingTrim_ = true;
      } else {
        // The marker stays in the working text, and the next round searches from it for a start
        // delimiter. No leading trim is requested, since the marker itself begins the response.
        working = working.substr(*lo);  // an implicit marker opens the response
      }
    } else {
      working = working.substr(hi);
      pendingLeadingTrim_ = true;
      inside_ = true;
    }
  }
}

std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::finalize() {
  std::vector<Segment> out;
  if (pendingPrefix_.empty()) return out;
  // The held tail never became a full delimiter, so it is released as ordinary text of the current
  // kind.
  std::string held = std::move(pendingPrefix_);
  pendingPrefix_.clear();
  appendSegment(held, true, out);
  return out;
}

bool ReasoningEventEmitter::promptEndsInsideReasoning(const std::string& renderedPromptTail,
                                                      const ReasoningConfig& config) {
  if (config.startDelimiter.empty()) return false;
  std::string tail = trimTrailing(renderedPromptTail);
  // Only the last start delimiter counts: an earlier block may be closed, but any end delimiter
  // after this one means the prompt is outside reasoning.
  size_t at = tail.rfind(config.startDelimiter);
  if (at == std::string::npos) return false;
  std::string after = tail.substr(at + config.startDelimiter.size());
  if (!config.endDelimiter.empty() && after.find(config.endDelimiter) != std::string::npos)
    return false;
  for (const auto& d : config.implicitEndDelimiters)
    if (!d.empty() && after.find(d) != std::string::npos) return false;
  return true;
}

}  // namespace corlith
