// Converting an image input to the platform image stand-in (an RGBA8 sRGB bitmap).
#include <mlx/mlx.h>

#include <sstream>

#include "runtime/loading/user_input_error.h"
#include "runtime/loading/user_input_media.h"

// Static linkage keeps this copy of the decoder private to this file.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_ONLY_TGA
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
// Refuse absurd dimensions from outside files before allocating.
#define STBI_MAX_DIMENSIONS (1 << 15)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <fstream>
#include <iterator>

namespace mx = mlx::core;

namespace corlith {

namespace {

// Decodes from memory, since the decoder is built without stdio. Open, size and decode failures
// all become unableToLoad.
PlatformImage decodeFile(const std::filesystem::path& url) {
  std::ifstream in(url, std::ios::binary);
  if (!in) throw UserInputError::unableToLoad(url);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  // The decoder takes its length as an int, so larger files are refused before the cast.
  if (bytes.empty() || bytes.size() > size_t(INT32_MAX)) throw UserInputError::unableToLoad(url);
  int width = 0, height = 0, channels = 0;
  // The final 4 requests RGBA whatever the file holds; channels only receives the file's own
  // count.
  unsigned char* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()),
                                                &width, &height, &channels, 4);
  if (!pixels) throw UserInputError::unableToLoad(url);
  // Widening width first keeps the byte count from being computed in int.
  auto rgba = std::make_shared<std::vector<uint8_t>>(pixels, pixels + size_t(width) * height * 4);
  stbi_image_free(pixels);
  return PlatformImage{width, height, std::move(rgba)};
}

std::string shapeText(const mx::Shape& shape) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

// Accepts three-dimensional arrays with 3 or 4 channels, first or last. A {3, 480, 640} array is
// transposed to {480, 640, 3}, then padded to {480, 640, 4}.
PlatformImage convertArrayUnchecked(const mx::array& source) {
  if (source.ndim() != 3) {
    throw UserInputError::arrayError("array must have 3 dimensions: " +
                                     std::to_string(source.ndim()));
  }
  mx::array a = source;
  // Values in 0...1 are taken as normalised.
  float largest = mx::max(mx::astype(a, mx::float32)).item<float>();
  // Multiplying by a float also turns integer arrays into float, so the result is not held to the
  // integer range.
  if (largest <= 1.0f) a = mx::multiply(a, mx::array(255.0f));
  if (a.shape(0) == 3 || a.shape(0) == 4) a = mx::transpose(a, {1, 2, 0});
  if (a.shape(2) == 3) {
    // Adds an opaque alpha after the last channel. It must follow the scaling, which would
    // otherwise multiply the 255 as well.
    a = mx::pad(a, {2}, {0}, {1}, mx::array(255, a.dtype()));
  } else if (a.shape(2) != 4) {
    throw UserInputError::arrayError("channel dimension must be last and 3/4: " +
                                     shapeText(a.shape()));
  }
  // Out-of-range values would wrap (or be undefined) in the cast: clamp them first.
  if (a.dtype() != mx::uint8) a = mx::clip(a, mx::array(0, a.dtype()), mx::array(255, a.dtype()));
  // The cast drops the fraction: 0.5 scales to 127.5 and is stored as 127.
  a = mx::astype(a, mx::uint8);
  // A transpose may only change strides, while the copy below reads the raw buffer in order, so
  // the array must first be laid out row by row.
  a = mx::contiguous(a);
  // Arrays are lazy; the buffer exists only after evaluation.
  a.eval();
  int height = a.shape(0), width = a.shape(1);
  const uint8_t* data = a.data<uint8_t>();
  // Copies the pixels, so the image does not depend on the MLX array's lifetime.
  auto rgba = std::make_shared<std::vector<uint8_t>>(data, data + size_t(height) * width * 4);
  return PlatformImage{width, height, std::move(rgba)};
}

// Errors already phrased for the user pass through unchanged; other standard exceptions are
// reworded as arrayError.
PlatformImage convertArray(const mx::array& source) {
  try {
    return convertArrayUnchecked(source);
  } catch (const UserInputError&) {
    throw;
  } catch (const std::exception& e) {
    // MLX refuses some arrays (empty ones, say): report them as bad image arrays.
    throw UserInputError::arrayError(e.what());
  }
}

}  // namespace

// A platform image is returned as it is, sharing its pixel buffer through the shared pointer.
PlatformImage UserInputImage::asCIImage() const {
  if (auto* image = std::get_if<PlatformImage>(&source)) return *image;
  if (auto* url = std::get_if<std::filesystem::path>(&source)) return decodeFile(*url);
  return convertArray(std::get<MediaArray>(source).get());
}

}  // namespace corlith
