// Failures of reading a model folder's tokenizer files or of using them.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace corlith::tok {

class TokenizerFileError : public Error {
 public:
  static TokenizerFileError missingFile(const std::string& path);
  static TokenizerFileError malformed(const std::string& description);
  static TokenizerFileError unsupported(const std::string& component);
  static TokenizerFileError missingChatTemplate();
  // A platform service's error: its description is its rendering.
  std::string rendering() const override { return message(); }

 private:
  using Error::Error;
};

}  // namespace corlith::tok
