// A Unicode-aware regular expression (PCRE2 in UTF mode with Unicode properties), used by the
// pre-tokenizers and normalizers of tokenizer files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corlith::tok {

class Regex {
 public:
  // Throws TokenizerFileError::malformed when the pattern does not compile.
  explicit Regex(const std::string& pattern);
  static Regex literal(const std::string& text);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Non-overlapping matches left to right as [begin, end) byte ranges; empty matches skipped.
  std::vector<std::pair<size_t, size_t>> findAll(std::string_view text) const;
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corlith::tok
