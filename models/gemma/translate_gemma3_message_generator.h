// The message generator of translation-tuned Gemma 3 models: with "source_lang_code" and
// "target_lang_code" (both strings) in the input's additional context, every user turn becomes
// one structured text part carrying both codes:
//
//   {"role": "user", "content": [{"type": "text", "source_lang_code": "en",
//                                 "target_lang_code": "de", "text": "Hello"}]}
//
// assistant turns stay plain text, system and tool turns are left out, and media and tool
// metadata are not carried over. Without both codes it behaves as DefaultMessageGenerator.
// Chosen by a model's known-model entry, never by the model class. Stateless.
#pragma once

#include "runtime/loading/message_generator.h"

namespace corlith {

class TranslateGemma3MessageGenerator : public MessageGenerator {
 public:
  TranslateGemma3MessageGenerator() = default;
  using MessageGenerator::generate;
  std::vector<TemplateMessage> generate(const UserInput& input) const override;
};

}  // namespace corlith
