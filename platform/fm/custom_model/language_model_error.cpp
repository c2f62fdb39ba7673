/*
 * Builds the error values: each factory renders its context into payload strings for the `Error`
 * base and uses the debug description as the message. The three cases with their own record then
 * store the whole context, which makes just the matching accessor non-null.
 */
#include "platform/fm/custom_model/language_model_error.h"

namespace corlith::fm::custom {

LanguageModelError LanguageModelError::unsupportedCapability(UnsupportedCapability context) {
  std::string description = context.debugDescription;
  LanguageModelError e(
      kArea, "unsupportedCapability",
      {Error::labelled("capability", LanguageModelCapabilities::name(context.capability)),
       Error::labelled("debugDescription", Error::quoted(description))},
      description);
  // The move comes last because the payload above still reads `context`. Copies of the error share
  // this one const record.
  e.capability_ = std::make_shared<const UnsupportedCapability>(std::move(context));
  return e;
}

LanguageModelError LanguageModelError::unsupportedTranscriptContent(
    UnsupportedTranscriptContent context) {
  std::string description = context.debugDescription;
  std::string entries;
  // Only the kinds are listed, in entry order: a prompt and a tool output give "[prompt,
  // toolOutput]", and no entries give "[]".
  for (const auto& entry : context.unsupportedContent) {
    if (!entries.empty()) entries += ", ";
    entries += Transcript::kindName(entry);
  }
  LanguageModelError e(kArea, "unsupportedTranscriptContent",
                       {Error::labelled("unsupportedContent", "[" + entries + "]"),
                        Error::labelled("debugDescription", Error::quoted(description))},
                       description);
  e.transcript_ = std::make_shared<const UnsupportedTranscriptContent>(std::move(context));
  return e;
}

LanguageModelError LanguageModelError::unsupportedGenerationGuide(
    UnsupportedGenerationGuide context) {
  std::string description = context.debugDescription;
  // A missing name is rendered as bare nil, which keeps it distinct from a schema really named
  // "nil", since that one is quoted.
  LanguageModelError e(
      kArea, "unsupportedGenerationGuide",
      {Error::labelled("schemaName",
                       context.schemaName ? Error::quoted(*context.schemaName) : "nil"),
       Error::labelled("debugDescription", Error::quoted(description))},
      description);
  e.guide_ = std::make_shared<const UnsupportedGenerationGuide>(std::move(context));
  return e;
}

// Takes the case name as given and sets no record, so all three context accessors return null for
// these errors.
LanguageModelError LanguageModelError::make(std::string caseName, Context context) {
  return LanguageModelError(
      kArea, std::move(caseName),
      {Error::labelled("debugDescription", Error::quoted(context.debugDescription))},
      context.debugDescription);
}

}  // namespace corlith::fm::custom
