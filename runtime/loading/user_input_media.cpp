/*
 * Implements the factories and accessors of the media values that need MLX or the error layer.
 * Array factories move the array into a shared constant, so copies of an image or audio value
 * refer to the same array instead of each holding one.
 */
#include "runtime/loading/user_input_media.h"

#include <mlx/mlx.h>

#include "platform/error/error.h"

namespace corlith {

UserInputImage UserInputImage::ciImage(PlatformImage image, std::optional<std::string> label) {
  return UserInputImage(std::move(image), std::move(label));
}

UserInputImage UserInputImage::url(std::filesystem::path url, std::optional<std::string> label) {
  return UserInputImage(std::move(url), std::move(label));
}

UserInputImage UserInputImage::array(mlx::core::array pixels, std::optional<std::string> label) {
  return UserInputImage(MediaArray{std::make_shared<const mlx::core::array>(std::move(pixels))},
                        std::move(label));
}

std::optional<char> UserInputImage::labelMarkerCharacter() const {
  // No label and a label without markers give the same absent result.
  if (!label) return std::nullopt;
  // The markers are ASCII, so a byte scan of UTF-8 text finds exactly the characters.
  auto at = label->find_first_of(markerCharacters);
  if (at == std::string::npos) return std::nullopt;
  // The first match in the label wins, whatever its place in markerCharacters: "a[b|" gives '['.
  return (*label)[at];
}

// A path is only wrapped, not opened or checked, so a missing file goes unnoticed here. Frames are
// the one remaining case and reach fatalError.
MediaAsset UserInputVideo::asAVAsset() const {
  if (auto* asset = std::get_if<MediaAsset>(&source)) return *asset;
  if (auto* url = std::get_if<std::filesystem::path>(&source)) return MediaAsset{*url};
  fatalError(
      "calling asAVAsset() on Video Input with VideoFames provided is unsupported and deprecated "
      "- please use MediaProcessing.asProcessedSequence() instead");
}

UserInputAudio UserInputAudio::array(mlx::core::array samples) {
  return UserInputAudio(MediaArray{std::make_shared<const mlx::core::array>(std::move(samples))});
}

}  // namespace corlith
