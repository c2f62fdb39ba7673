// Generation schemas built at run time: the shape that guided output or a tool's arguments
// must take.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_value.h"

namespace corlith::fm {

// A constraint on generated values; only the choice among fixed strings is offered.
struct GenerationGuide {
  std::vector<std::string> anyOfChoices;
  static GenerationGuide anyOf(std::vector<std::string> choices) { return {std::move(choices)}; }
};

// The generable leaf types.
enum class GenerableType { string, integer, double_, boolean };

class DynamicGenerationSchema {
 public:
  enum class Kind { object, array, leaf };

  struct Property {
    std::string name;
    std::optional<std::string> description;
    std::shared_ptr<const DynamicGenerationSchema> schema;
    bool isOptional = false;
  };

  // An object with named properties, in the given order.
  static DynamicGenerationSchema object(std::string name, std::optional<std::string> description,
                                        std::vector<Property> properties);
  static DynamicGenerationSchema arrayOf(DynamicGenerationSchema item,
                                         std::optional<int64_t> minimumElements,
                                         std::optional<int64_t> maximumElements);
  static DynamicGenerationSchema ofType(GenerableType type,
                                        std::vector<GenerationGuide> guides = {});

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::optional<std::string>& description() const { return description_; }
  const std::vector<Property>& properties() const { return properties_; }
  const DynamicGenerationSchema* item() const { return item_.get(); }
  std::optional<int64_t> minimumElements() const { return minimum_; }
  std::optional<int64_t> maximumElements() const { return maximum_; }
  GenerableType type() const { return type_; }
  const std::vector<GenerationGuide>& guides() const { return guides_; }

  // A description of the schema as a JSON value (for logs and inspection).
  JSONValue describe() const;

 private:
  Kind kind_ = Kind::leaf;
  std::string name_;
  std::optional<std::string> description_;
  std::vector<Property> properties_;
  std::shared_ptr<const DynamicGenerationSchema> item_;
  std::optional<int64_t> minimum_;
  std::optional<int64_t> maximum_;
  GenerableType type_ = GenerableType::string;
  std::vector<GenerationGuide> guides_;
};

// A complete schema: a root and the named schemas it refers to.
class GenerationSchema {
 public:
  GenerationSchema(DynamicGenerationSchema root, std::vector<DynamicGenerationSchema> dependencies)
      : root_(std::make_shared<const DynamicGenerationSchema>(std::move(root))),
        dependencies_(std::move(dependencies)) {}

  const DynamicGenerationSchema& root() const { return *root_; }
  const std::vector<DynamicGenerationSchema>& dependencies() const { return dependencies_; }
  JSONValue describe() const { return root_->describe(); }

 private:
  std::shared_ptr<const DynamicGenerationSchema> root_;
  std::vector<DynamicGenerationSchema> dependencies_;
};

}  // namespace corlith::fm
