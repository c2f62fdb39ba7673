/*
 * Hands a vocabulary and its stop ids to the grammar engine as C arrays and owns the handle that
 * comes back. A failed call becomes a GrammarError with the engine's text, or the status number if
 * there is none.
 */
#include "fm-executor/guided/grammar_tokenizer.h"

#include "fm-executor/guided/grammar_error.h"
#include "fm-executor/guided/xg/xg.h"

namespace corlith {

GrammarTokenizer::GrammarTokenizer(const std::vector<std::string>& vocab, VocabType vocabType,
                                   const std::vector<int32_t>& stopTokenIds)
    : vocabSize_(static_cast<int>(vocab.size())), stopTokenIds_(stopTokenIds) {
  // One NUL-separated buffer; an entry holding U+0000 is cut there, as the engine reads C strings.
  std::string buffer;
  size_t total = 0;
  for (const std::string& entry : vocab) total += entry.size() + 1;
  buffer.reserve(total);
  std::vector<size_t> starts;
  starts.reserve(vocab.size());
  for (const std::string& entry : vocab) {
    // Offsets are kept while the buffer is filled, and addresses are taken only once it is final.
    // For the entries "a" and "bc", total is 5 and the starts are 0 and 2.
    starts.push_back(buffer.size());
    buffer += entry;
    buffer += '\0';
  }
  std::vector<const char*> pointers;
  pointers.reserve(starts.size());
  for (size_t start : starts) pointers.push_back(buffer.data() + start);

  int32_t status =
      xg_tokenizer_info_new(pointers.data(), pointers.size(), static_cast<int>(vocabType),
                            stopTokenIds_.data(), stopTokenIds_.size(), &pointer_);
  if (status != 0 || pointer_ == nullptr) {
    const char* text = xg_last_error_message();
    // A constructor that throws does not get its destructor run, so a handle left by a failed call
    // has to be freed here.
    xg_tokenizer_info_free(pointer_);
    pointer_ = nullptr;
    throw GrammarError::tokenizerCreationFailed(text ? std::string(text)
                                                     : "xg_tokenizer_info_new returned status " +
                                                           std::to_string(status));
  }
}

GrammarTokenizer::~GrammarTokenizer() { xg_tokenizer_info_free(pointer_); }

}  // namespace corlith
