// Cuts the visible output at the first stop string, which may arrive split over several
// tokens. Text is released once it can no longer be the start of a stop string.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corlith {

class StopStringFilter {
 public:
  struct Result {
    std::optional<std::string> text;  // never an empty string
    bool stopped = false;
    bool operator==(const Result&) const = default;
  };

  explicit StopStringFilter(const std::set<std::string>& stopStrings = {});

  // Longest first; equal lengths in ascending order. Empty strings are dropped.
  const std::vector<std::string>& stopStrings() const { return stopStrings_; }
  const std::string& buffer() const { return buffer_; }
  bool stopped() const { return stopped_; }

  Result process(const std::string& piece);
  // The held-back tail, when the output ends without a stop.
  std::optional<std::string> finish();

 private:
  size_t holdBackLength() const;  // in bytes, at a character boundary

  std::vector<std::string> stopStrings_;
  std::string buffer_;
  bool stopped_ = false;
};

}  // namespace corlith
