/*
 * Builds tokenizer errors through named factories, so that callers supply the detail and not the
 * wording. Each hands Error a type name, a case name, the case's arguments in quoted form and a
 * readable sentence that repeats the detail unquoted.
 */
#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

TokenizerFileError TokenizerFileError::missingFile(const std::string& path) {
  return TokenizerFileError("TokenizerFile", "missingFile", {quoted(path)},
                            "The tokenizer file " + path + " is missing or unreadable.");
}
TokenizerFileError TokenizerFileError::malformed(const std::string& description) {
  return TokenizerFileError("TokenizerFile", "malformed", {quoted(description)},
                            "The tokenizer file is malformed: " + description);
}
TokenizerFileError TokenizerFileError::unsupported(const std::string& component) {
  return TokenizerFileError("TokenizerFile", "unsupported", {quoted(component)},
                            "Unsupported tokenizer component: " + component);
}
// There is no detail to report here, so the argument list stays empty.
TokenizerFileError TokenizerFileError::missingChatTemplate() {
  return TokenizerFileError("TokenizerFile", "missingChatTemplate", {},
                            "This tokenizer does not have a chat template.");
}

}  // namespace corlith::tok
