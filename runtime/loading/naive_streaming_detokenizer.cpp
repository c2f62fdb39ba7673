/*
 * Turns a growing token list into text pieces by decoding the current segment again on each call
 * and returning what follows the prefix shared with the previous decoding.
 */
#include "runtime/loading/naive_streaming_detokenizer.h"

#include "platform/unicode/unicode.h"

namespace corlith {

namespace {

// Byte length of the longest common prefix of whole scalars.
size_t commonScalarPrefix(const std::string& a, const std::string& b) {
  size_t pos = 0;
  while (pos < a.size() && pos < b.size()) {
    size_t len = unicode::decodeUtf8At(a, pos).length;
    if (pos + len > a.size() || pos + len > b.size() || a.compare(pos, len, b, pos, len) != 0)
      break;
    pos += len;
  }
  return pos;
}

// Whether the last user-perceived character is U+FFFD itself.
bool endsWithReplacementCharacter(const std::string& s) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  if (s.size() < kReplacement.size() ||
      s.compare(s.size() - kReplacement.size(), kReplacement.size(), kReplacement) != 0)
    return false;
  // The byte test above leaves s non-empty, so n is at least 1.
  size_t n = unicode::graphemeCount(s);
  std::string last = s.substr(unicode::graphemePrefix(s, n - 1).size());
  return last == kReplacement;
}

}  // namespace

NaiveStreamingDetokenizer::NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

std::optional<std::string> NaiveStreamingDetokenizer::next() {
  std::string decoded = tokenizer_->decode(segmentTokens_);
  size_t k = commonScalarPrefix(decoded, segment_);
  std::string piece = decoded.substr(k);
  // Text ending in U+FFFD may be a character whose remaining bytes come with later tokens.
  // segment_ stays unchanged, so the next call returns the held text along with the completed
  // character.
  if (endsWithReplacementCharacter(piece)) return std::nullopt;
  if (!piece.empty() && piece.back() == '\n')
    startNewSegment();
  else
    segment_ = std::move(decoded);
  return piece;
}

void NaiveStreamingDetokenizer::startNewSegment() {
  if (segmentTokens_.empty()) {
    segment_.clear();
    return;
  }
  // The last token stays as context for decoding the next one; its text becomes the new baseline
  // and isn't returned again.
  int last = segmentTokens_.back();
  segmentTokens_.assign(1, last);
  segment_ = tokenizer_->decode(segmentTokens_);
}

}  // namespace corlith
