// A tokenizer over the tiny models' 256 ids: id n is the token "t<n>" and decodes to "<n>".
// End and unknown tokens are chosen per test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith::test_generation {

class TinyTokenizer : public Tokenizer {
 public:
  explicit TinyTokenizer(std::optional<int> eos = std::nullopt,
                         std::optional<int> unknown = std::nullopt)
      : eos_(eos), unknown_(unknown) {}

  std::vector<int> encode(const std::string&, bool) const override { return {}; }
  // Ids {5, 12} give "<5><12>". The flag is ignored, so end and unknown ids show up in the text
  // too.
  std::string decode(const std::vector<int>& ids, bool) const override {
    std::string out;
    for (int id : ids) out += "<" + std::to_string(id) + ">";
    return out;
  }
  // Reverses convertIdToToken for ids 0 to 255: "t42" gives 42, while "t", "x42" and "t256" give
  // nullopt.
  std::optional<int> convertTokenToId(const std::string& token) const override {
    if (token.size() < 2 || token[0] != 't') return std::nullopt;
    // Checked before std::stoi, which would read "7x" as 7 and throw on "x". It also rules out a
    // minus sign, so only the upper bound is left to test.
    for (size_t i = 1; i < token.size(); ++i)
      if (token[i] < '0' || token[i] > '9') return std::nullopt;
    int id = std::stoi(token.substr(1));
    return id < 256 ? std::optional<int>(id) : std::nullopt;
  }
  // No range check here: 300 gives "t300", which convertTokenToId turns down.
  std::optional<std::string> convertIdToToken(int id) const override {
    return "t" + std::to_string(id);
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return name(eos_); }
  std::optional<std::string> unknownToken() const override { return name(unknown_); }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }

 private:
  // Spells the id as convertIdToToken does, so an end id of 3 becomes "t3" and converts back to 3.
  // An unset id stays nullopt.
  static std::optional<std::string> name(std::optional<int> id) {
    return id ? std::optional<std::string>("t" + std::to_string(*id)) : std::nullopt;
  }
  std::optional<int> eos_, unknown_;
};

}  // namespace corlith::test_generation
