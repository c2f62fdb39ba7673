/*
 * Builds the errors for media conversion, audio loading and empty prompts. Each factory hands the
 * inherited constructor a group name, a case name, the case's arguments in quoted form and a
 * readable message. In UserInputError the message carries the path or text unquoted, while
 * MediaFileError quotes the path there too.
 */
#include "runtime/loading/user_input_error.h"

namespace corlith {

UserInputError UserInputError::unableToLoad(const std::filesystem::path& url) {
  return UserInputError("UserInput", "unableToLoad", {quoted(url.string())},
                        "Unable to load image from URL: " + url.string() + ".");
}

UserInputError UserInputError::arrayError(std::string text) {
  return UserInputError("UserInput", "arrayError", {quoted(text)},
                        "Error processing image array: " + text + ".");
}

UserInputError UserInputError::noAudioData(const std::filesystem::path& url) {
  return UserInputError("UserInput", "noAudioData", {quoted(url.string())},
                        "No audio data in file: " + url.string());
}

UserInputError UserInputError::notImplemented() {
  return UserInputError("UserInput", "notImplemented", {},
                        "This functionality is not implemented.");
}

UserInputError UserInputError::emptyPrompt() {
  return UserInputError("UserInput", "emptyPrompt", {}, "The rendered prompt has no tokens.");
}

// MediaFileError::rendering() returns the message alone, so the path has to be part of the message
// and not just of the argument list.
MediaFileError MediaFileError::cannotOpen(const std::filesystem::path& url) {
  return MediaFileError("Media", "cannotOpen", {quoted(url.string())},
                        "The file " + quoted(url.string()) + " couldn't be opened.");
}

// The reason is quoted as an argument but stands bare in the message, where it follows the colon
// and is closed by a full stop.
MediaFileError MediaFileError::unsupportedFormat(const std::filesystem::path& url,
                                                 std::string what) {
  return MediaFileError(
      "Media", "unsupportedFormat", {quoted(url.string()), quoted(what)},
      "The file " + quoted(url.string()) + " is not in a supported format: " + what + ".");
}

}  // namespace corlith
