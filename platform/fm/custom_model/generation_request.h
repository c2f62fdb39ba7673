// One generation request the framework hands to a custom model's executor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/fm/custom_model/generation_options.h"
#include "platform/fm/custom_model/generation_schema.h"
#include "platform/fm/custom_model/transcript.h"

namespace corlith::fm::custom {

struct LanguageModelExecutorGenerationRequest {
  Transcript transcript;
  GenerationOptions generationOptions;
  ContextOptions contextOptions;
  std::vector<Transcript::ToolDefinition> enabledToolDefinitions;
  std::optional<GenerationSchema> schema;
  // A UUID in its text form.
  std::string id;
};

}  // namespace corlith::fm::custom
