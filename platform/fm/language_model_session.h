// A conversation with the system model: it keeps its transcript and grows it by each turn.
// One response at a time; the framework may run tools and produce snapshots on its own threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/concurrency/async_stream.h"
#include "platform/fm/generated_content.h"
#include "platform/fm/generation_options.h"
#include "platform/fm/generation_schema.h"
#include "platform/fm/transcript.h"

namespace corlith::fm {

struct Prompt {
  std::string text;
};

// Token usage of a response (reported from 27.0 on).
struct ResponseUsage {
  int64_t outputTotalTokenCount = 0;
};

// One state of a streamed reply: the whole text so far.
struct ResponseSnapshot {
  std::string content;
  std::optional<ResponseUsage> usage;
};

using ResponseStream = AsyncStream<ResponseSnapshot>;

struct GeneratedResponse {
  GeneratedContent content;
  std::optional<ResponseUsage> usage;
};

class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  virtual Transcript transcript() const = 0;
  virtual void prewarm(std::optional<Prompt> promptPrefix) = 0;
  // Snapshots of the reply; the stream ends with the framework's error when generation fails.
  virtual ResponseStream streamResponse(const Prompt& prompt, const GenerationOptions& options) = 0;
  // A reply shaped by `schema`; throws the framework's errors.
  virtual GeneratedResponse respond(const Prompt& prompt, const GenerationSchema& schema,
                                    bool includeSchemaInPrompt,
                                    const GenerationOptions& options) = 0;
};

}  // namespace corlith::fm
