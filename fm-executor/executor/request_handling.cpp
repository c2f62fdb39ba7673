/*
 * Turns a framework request into chat messages, tools and a ModeRequest, then runs one generation
 * mode on the loaded model. Intake and the metadata event come before the container request lock
 * is taken; prompt preparation, configuration and generation happen under it. Each path out of the
 * locked part synchronizes the GPU stream, whether it ends normally or with an exception.
 */
#include "fm-executor/executor/request_handling.h"

#include "fm-executor/device_services.h"
#include "fm-executor/executor/generation_support.h"
#include "fm-executor/executor/mode_dispatch.h"
#include "fm-executor/executor/request_serialization.h"
#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/model_cache.h"
#include "fm-executor/response_events.h"
#include "fm-executor/sampling_parameters.h"
#include "fm-executor/schema_converter.h"
#include "fm-executor/tool_calling.h"
#include "fm-executor/transcript_converter.h"
#include "platform/concurrency/cancellation.h"
#include "platform/fm/custom_model/language_model_error.h"
#include "platform/uuid/uuid_string.h"
#include "runtime/loading/user_input.h"

namespace corlith {

const char* const kImageWithoutVision =
    "This request includes an image, but .vision was not declared at MLXLanguageModel init. "
    "Declare .vision to accept image inputs.";

namespace {
using fmc::LanguageModelError;
using Capability = fmc::LanguageModelCapabilities::Capability;

// Thinking must be switchable off for a model whose reasoning output nobody asked for.
void checkReasoningCanBeSilenced(bool reasoningDeclared, const ModelConfiguration& resolved) {
  // Nothing to check when the caller declared reasoning or the model has no reasoning
  // configuration. Otherwise the variables for thinking off are built only to see whether that
  // throws; the mode builds its own later.
  if (reasoningDeclared || !resolved.reasoningConfig) return;
  try {
    (void)resolved.reasoningConfig->promptStrategy.additionalContext(false);
  } catch (const ReasoningError&) {
    throwAlwaysReasons(kReasoningMustBeDeclared);
  }
}
}  // namespace

void MLXLanguageModel::Executor::respond(const fmc::LanguageModelExecutorGenerationRequest& request,
                                         const MLXLanguageModel& model, Channel& channel) const {
  std::vector<Chat::Message> messages = TranscriptConverter::mlxMessages(request.transcript);
  // An empty transcript still yields one user message, so the chat template has a turn to render.
  if (messages.empty()) messages.push_back(Chat::Message::user(""));
  if (!model.capabilities().contains(Capability::vision)) {
    // Checked before the model is loaded, so a request with an unsupported image fails without
    // that cost.
    for (const Chat::Message& message : messages)
      if (!message.images.empty())
        throw LanguageModelError::unsupportedCapability(
            {Capability::vision, kImageWithoutVision, {}});
  }
  // A request that names no mode is treated as allowed; the tool list is then filtered by the
  // resulting mode, and later steps see only that filtered list.
  auto toolCallingMode = request.generationOptions.toolCallingMode.value_or(
      fmc::GenerationOptions::ToolCallingMode::allowed());
  std::vector<fmc::Transcript::ToolDefinition> tools =
      ToolCallingModeResolution::enabledToolDefinitions(toolCallingMode,
                                                        request.enabledToolDefinitions);
  // Outside the try block, so a loading error reaches the caller unmapped and before any metadata
  // is emitted.
  std::shared_ptr<ModelContainer> container =
      MLXLanguageModel::cache().load(model.cacheKey(), false, model.makeContainerLoader());

  std::optional<std::string> schemaJSON;
  if (request.schema) schemaJSON = SchemaConverter::encodeToJSON(*request.schema);
  ModeRequest modeRequest;
  modeRequest.cacheKey = model.cacheKey();
  modeRequest.requestedMaxTokens = request.generationOptions.maximumResponseTokens;
  modeRequest.temperature = request.generationOptions.temperature;
  modeRequest.samplingConfiguration = samplingConfiguration(request.generationOptions.samplingMode);
  // Fresh identifiers for each request keep response text, tool calls and reasoning in separate
  // entries, shared by every event of that kind.
  modeRequest.responseEntryID = makeUUIDString();
  modeRequest.toolCallsEntryID = makeUUIDString();
  modeRequest.reasoningEntryID = makeUUIDString();
  bool reasoningDeclared = model.capabilities().contains(Capability::reasoning);
  std::shared_ptr<const ModelConfigurationResolver> resolver = model.configurationResolver();
  std::vector<TranscriptConverter::LabeledAttachment> labeled =
      TranscriptConverter::labeledAttachments(request.transcript);

  // Sent before waiting for the lock, so the caller gets the model and request identifiers even
  // while another request holds the container.
  emitMetadata(JSONObject{{"modelID", modelID_}, {"requestID", request.id}},
               modeRequest.responseEntryID, channel);

  try {
    // Held to the end of the try block, covering preparation and the whole generation.
    ContainerRequestLock serialized(*container);
    // Copies the context out, so the container's own perform call is over before generation
    // starts. Holding it throughout could deadlock with jobs that need the container.
    ModelContext context = container->perform([](ModelContext& current) { return current; });
    // Needs the model's tokenizer, which is why labels collected during intake are validated only
    // now, ahead of prompt preparation.
    AttachmentLabelValidator::validate(labeled, *context.tokenizer);
    LMInput baseInput = prepareOnExecutor(context, UserInput::fromChat(messages));
    ModelDescriptor descriptor =
        ModelDescriptor::make(context.configuration, modelID_, context.tokenizer);
    ModelConfiguration resolved = resolver->resolve(context.configuration, descriptor);
    // Uses the resolved configuration, since the resolver decides the reasoning settings that the
    // modes will see.
    checkReasoningCanBeSilenced(reasoningDeclared, resolved);
    // Filled by position, and several members are references: the messages, tools, schema, base
    // input and resolved configuration must outlive the dispatch call, as these locals do.
    ModeDispatchInputs inputs{messages,          tools,
                              toolCallingMode,   schemaJSON,
                              reasoningDeclared, request.contextOptions.reasoningLevel,
                              baseInput,         resolved};
    runGenerationMode(inputs, modeRequest, context, channel);
    synchronizeGPUStream();
  } catch (const CancellationError&) {
    // Pending GPU work is synchronized before the cancellation goes on to the caller.
    synchronizeGPUStream();
    throw CancellationError();
  } catch (const GrammarError& e) {
    synchronizeGPUStream();
    // Only an invalid JSON schema is translated into the framework's unsupported-guide error,
    // keeping the grammar message. Other grammar errors pass on unchanged.
    if (e.kind() == GrammarError::Kind::invalidJSONSchema)
      throw LanguageModelError::unsupportedGenerationGuide({std::nullopt, e.message(), {}});
    throw;
  } catch (...) {
    // Must stay last, after the specific handlers; the bare throw keeps the original exception
    // type.
    synchronizeGPUStream();
    throw;
  }
}

}  // namespace corlith
