// Errors of media conversion and audio loading.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error/error.h"

namespace corlith {

class UserInputError : public Error {
 public:
  // Also used for an audio file that cannot be read to its end; the text still says "image".
  static UserInputError unableToLoad(const std::filesystem::path& url);
  static UserInputError arrayError(std::string text);
  static UserInputError noAudioData(const std::filesystem::path& url);
  static UserInputError notImplemented();
  // The chat template (or the plain-text fallback) gave no tokens: nothing to generate from.
  static UserInputError emptyPrompt();

 private:
  using Error::Error;
};

// A media file that cannot be opened or is in a container this runtime does not decode: the
// platform media layer's own error, rendered as its description.
class MediaFileError : public Error {
 public:
  static MediaFileError cannotOpen(const std::filesystem::path& url);
  static MediaFileError unsupportedFormat(const std::filesystem::path& url, std::string what);
  std::string rendering() const override { return message(); }

 private:
  using Error::Error;
};

}  // namespace corlith
