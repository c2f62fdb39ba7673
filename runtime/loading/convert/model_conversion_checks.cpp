/*
 * Decides from folder listings, config.json and safetensors headers whether a conversion can go
 * ahead, without reading tensor data. Quantized weights are recognised in two independent ways: by
 * a key in the configuration text and by a tensor name in a file header. Both source checks end in
 * the same sourceAlreadyQuantized error. The output check compares resolved paths and changes
 * nothing on disk, while the prepare step may delete what is at the output path, so the output
 * check has to come first.
 */
#include "runtime/loading/convert/model_conversion_checks.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/io/bounded_file.h"
#include "platform/json/json.h"
#include "runtime/loading/convert/model_conversion_error.h"

namespace corlith {

namespace fs = std::filesystem;

namespace {

// A header claiming more than this is answered with false before a read of that length is tried.
constexpr uint64_t kMaxCheckedHeaderLength = 104857600;  // 100 MiB

std::vector<fs::path> visibleEntries(const fs::path& directory) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(directory))
    if (!entry.path().filename().string().starts_with(".")) out.push_back(entry.path());
  return out;
}

// Resolves links in the part of the path that exists, so an output folder not yet created still
// works. A trailing slash gives an empty piece, which is dropped so that "/m/a/" and "/m/a"
// compare equal.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& piece : fs::weakly_canonical(fs::absolute(path)).lexically_normal())
    if (!piece.empty()) out.push_back(piece.string());
  return out;
}

// Compares whole components, not characters: /models/a is a prefix of /models/a/out but not of
// /models/ab. Equal paths count as prefixes of each other.
bool isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

void checkSeparate(const fs::path& output, const fs::path& source) {
  auto out = components(output);
  auto src = components(source);
  if (isPrefix(out, src) || isPrefix(src, out))
    throw ModelConversionError::outputDirectoryMatchesSource(output);
}

}  // namespace

void validateConvertibleWeights(const fs::path& modelDirectory) {
  auto entries = visibleEntries(modelDirectory);
  bool hasSafetensors = false;
  bool hasBin = false;
  for (const auto& e : entries) {
    hasSafetensors |= e.extension() == ".safetensors";
    hasBin |= e.extension() == ".bin";
  }
  // Safetensors files win over .bin files: a folder with both passes if no safetensors header
  // shows quantized weights.
  if (hasSafetensors) {
    for (const auto& e : entries)
      if (e.extension() == ".safetensors" && safetensorsFileContainsQuantizedWeights(e))
        throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
    return;
  }
  if (hasBin) throw ModelConversionError::unsupportedPyTorchWeights(modelDirectory);
  throw ModelConversionError::noSafetensorsFiles(modelDirectory);
}

void validateSourceConfigurationForModelConversion(const fs::path& modelDirectory) {
  std::optional<std::string> text;
  try {
    text = io::readBoundedFile(modelDirectory / "config.json", io::kMaxTextFileBytes);
  } catch (const io::FileReadError&) {
    return;  // loading the model reports it
  }
  if (!text) return;
  if (sourceConfigurationIsQuantized(*text))
    throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
}

bool sourceConfigurationIsQuantized(const std::string& configuration) {
  try {
    JSONValue v = parseJSON5(configuration);
    return v.isObject() &&
           (v.asObject().contains("quantization") || v.asObject().contains("quantization_config"));
  } catch (const std::exception&) {
    return false;
  }
}

bool safetensorsFileContainsQuantizedWeights(const fs::path& file) {
  std::string header;
  try {
    io::BoundedFile in(file);
    std::string lengthBytes = in.read(8);
    if (lengthBytes.size() < 8) return false;
    uint64_t length = 0;
    // The length is stored low byte first, so the loop starts at the last byte: 2C 01 followed by
    // six zeros gives 0x012C, or 300. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended.
    for (int i = 7; i >= 0; --i)
      length = (length << 8) | static_cast<unsigned char>(lengthBytes[i]);
    if (length > kMaxCheckedHeaderLength || length > in.size() - 8) return false;
    header = in.read(static_cast<size_t>(length));
    if (static_cast<uint64_t>(header.size()) < length) return false;
  } catch (const io::FileReadError& e) {
    throw fs::filesystem_error(e.message(), file, std::make_error_code(std::errc::io_error));
  }
  JSONValue v;
  try {
    v = parseJSON(header);
  } catch (const std::exception&) {
    return false;
  }
  if (!v.isObject()) return false;
  // The dot is part of the match: "layers.0.q_proj.scales" counts, a tensor named just "scales"
  // does not.
  for (const auto& [key, value] : v.asObject())
    if (key.ends_with(".scales")) return true;
  return false;
}

void validateModelConversionOutputDirectory(const fs::path& outputDirectory,
                                            const fs::path& modelDirectory,
                                            const std::optional<fs::path>& tokenizerDirectory) {
  checkSeparate(outputDirectory, modelDirectory);
  if (tokenizerDirectory) checkSeparate(outputDirectory, *tokenizerDirectory);
}

void prepareOutputDirectoryForModelConversion(const fs::path& outputDirectory,
                                              bool overwriteExistingOutput) {
  // The link itself is examined, not its target, so a dangling link also counts as existing, and
  // removing it leaves its target alone.
  if (fs::exists(fs::symlink_status(outputDirectory))) {
    if (!overwriteExistingOutput)
      throw ModelConversionError::outputDirectoryExists(outputDirectory);
    fs::remove_all(outputDirectory);
  }
  fs::create_directories(outputDirectory);
}

}  // namespace corlith
