// Incremental decoding of generated tokens: each piece is what the growing segment's decoding
// adds, incomplete characters are held back, and the segment restarts after a line feed so the
// cost per token stays bounded by the line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith {

class NaiveStreamingDetokenizer : public StreamingDetokenizer {
 public:
  explicit NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer);

  void append(int token) override { segmentTokens_.push_back(token); }
  std::optional<std::string> next() override;
  void startNewSegment();

  const std::vector<int>& segmentTokens() const { return segmentTokens_; }
  const std::string& segment() const { return segment_; }

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<int> segmentTokens_;
  std::string segment_;
};

}  // namespace corlith
