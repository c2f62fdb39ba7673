// What a custom language model declares it can be asked for.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace corlith::fm::custom {

// Keeps the declared capabilities as a plain list, in the order given and with duplicates left in,
// and answers membership by scanning it. A default-made value declares nothing, so `contains` is
// false for both capabilities.
class LanguageModelCapabilities {
 public:
  enum class Capability { vision, reasoning };

  LanguageModelCapabilities() = default;
  explicit LanguageModelCapabilities(std::vector<Capability> capabilities)
      : capabilities_(std::move(capabilities)) {}
  LanguageModelCapabilities(std::initializer_list<Capability> capabilities)
      : capabilities_(capabilities) {}

  bool contains(Capability capability) const {
    for (Capability c : capabilities_) {
      if (c == capability) return true;
    }
    return false;
  }
  const std::vector<Capability>& list() const { return capabilities_; }

  // "vision", "reasoning".
  static std::string name(Capability capability) {
    // Whatever is not vision is named "reasoning", so a third enumerator would need a branch here.
    return capability == Capability::vision ? "vision" : "reasoning";
  }

 private:
  std::vector<Capability> capabilities_;
};

}  // namespace corlith::fm::custom
