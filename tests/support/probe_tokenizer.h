// Test helper: a tokenizer that only renders chat templates, for the families that probe their
// template with a system message. It remembers the last messages it was asked to render and,
// when told to, refuses any system message as a template that has no system role would.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith::test_support {

class ProbeTokenizer : public Tokenizer {
 public:
  explicit ProbeTokenizer(bool rejectsSystem) : rejectsSystem_(rejectsSystem) {}
  std::vector<int> encode(const std::string&, bool) const override { return {}; }
  std::string decode(const std::vector<int>&, bool) const override { return ""; }
  std::optional<int> convertTokenToId(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>& messages,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    seen = messages;
    for (const auto& m : messages)
      if (rejectsSystem_ && m.find("role")->asString() == "system")
        throw std::runtime_error("System role not supported");
    return {1};
  }

  mutable std::vector<TemplateMessage> seen;

 private:
  bool rejectsSystem_;
};

}  // namespace corlith::test_support
