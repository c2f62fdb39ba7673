// corlith-convert: quantizes an unquantized text-model folder into a new folder.
// Exit status: 0 converted, 1 the conversion failed, 2 the command line is wrong.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/llm_model_conversion.h"
#include "tools/command_line.h"
#include "platform/error/error.h"
#include "runtime/loading/model_conversion_records.h"

namespace {

using namespace corlith;

constexpr const char* kHelp = R"(usage: corlith-convert [options] <model-folder> <output-folder>

Quantizes the safetensors weights of an unquantized text model and writes a new model folder:
the quantized weights (sharded, with model.safetensors.index.json), the tokenizer and other
small files of the source, and config.json with its "quantization" settings.

options:
  --bits N              bits per weight (default: the mode's own, 4; 8 for mxfp8)
  --group-size N        weights per scale (default: 64 affine, 32 mxfp4/mxfp8, 16 nvfp4)
  --mode MODE           affine (default), mxfp4, mxfp8 or nvfp4
  --q4-zero             4-bit block rounding for linear layers (4 bits, group size 32, affine)
  --skip PATH           leave the layer at this module path unquantized (repeatable),
                        for example --skip lm_head; a head tied to the embedding is the
                        embedding, which then stays unquantized too
  --tokenizer FOLDER    take the tokenizer files from this folder too
  --max-shard-size N    most bytes of tensor data per weight file; K, M, G suffixes are
                        binary units (default 5G)
  --overwrite           replace an existing output folder once the new one is complete
  --quiet               no progress lines on standard error (the layers left
                        unquantized are still named there)
  -h, --help            this text

exit status: 0 converted, 1 conversion failed (message on standard error), 2 usage error.
)";

using tools::parseCount;
using tools::UsageError;

int64_t parseByteCount(std::string_view text) {
  int64_t multiplier = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    char unit = digits.back();
    if (unit == 'K' || unit == 'k') multiplier = int64_t(1) << 10;
    if (unit == 'M' || unit == 'm') multiplier = int64_t(1) << 20;
    if (unit == 'G' || unit == 'g') multiplier = int64_t(1) << 30;
    if (multiplier != 1) digits.remove_suffix(1);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (value > 0 && value > INT64_MAX / multiplier))
    throw UsageError{"--max-shard-size needs a byte count, got '" + std::string(text) + "'"};
  return value * multiplier;
}

struct CommandLine {
  bool help = false;
  bool quiet = false;
  std::vector<std::string> positional;
  std::optional<std::string> tokenizer;
  std::set<std::string> skipped;
  // The module paths the conversion asked about, to name --skip paths that match no layer.
  std::shared_ptr<std::set<std::string>> offered = std::make_shared<std::set<std::string>>();
  ModelConversionOptions options;
};

CommandLine parse(int argc, char** argv) {
  CommandLine c;
  bool q4Zero = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a value"};
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      c.help = true;
    } else if (arg == "--bits") {
      c.options.quantization.bits = parseCount(arg, value());
    } else if (arg == "--group-size") {
      c.options.quantization.groupSize = parseCount(arg, value());
    } else if (arg == "--mode") {
      auto name = value();
      auto mode = quantizationModeNamed(name);
      if (!mode) throw UsageError{"unknown --mode '" + std::string(name) + "' (affine, mxfp4, mxfp8, nvfp4)"};
      c.options.quantization.mode = *mode;
    } else if (arg == "--q4-zero") {
      q4Zero = true;
    } else if (arg == "--skip") {
      c.skipped.insert(std::string(value()));
    } else if (arg == "--tokenizer") {
      c.tokenizer = std::string(value());
    } else if (arg == "--max-shard-size") {
      c.options.maxShardSize = parseByteCount(value());
    } else if (arg == "--overwrite") {
      c.options.overwriteExistingOutput = true;
    } else if (arg == "--quiet") {
      c.quiet = true;
    } else if (arg.starts_with("-") && arg != "-") {
      throw UsageError{"unknown option '" + std::string(arg) + "'"};
    } else {
      c.positional.emplace_back(arg);
    }
  }
  if (q4Zero) c.options.quantization.calibration = ModelConversionQuantizationCalibration::q4Zero;
  if (!c.help && c.positional.size() != 2) throw UsageError{"expected a model folder and an output folder"};
  if (!c.skipped.empty()) {
    c.options.quantizationPredicate = [skipped = c.skipped, offered = c.offered](const std::string& path,
                                                                                const nn::Module&) {
      offered->insert(path);
      return skipped.count(path) ? ModelConversionQuantizationDecision::skip()
                                 : ModelConversionQuantizationDecision::quantize();
    };
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine command;
  if (auto status = tools::parseCommandLine("corlith-convert", kHelp, parse, argc, argv, command)) return *status;
  ModelConversionProgressHandler progress;
  if (!command.quiet)
    progress = [](const ModelConversionProgress& p) { std::cerr << "corlith-convert: " << stageName(p.stage) << "\n"; };
  try {
    std::optional<std::filesystem::path> tokenizer;
    if (command.tokenizer) tokenizer = *command.tokenizer;
    auto result = convertTextModel(command.positional[0], tokenizer, command.positional[1], command.options, progress);
    for (const auto& file : result.weightsURLs) std::cout << file.string() << "\n";
    if (!result.unquantizedLayers.empty()) {
      std::cerr << "corlith-convert: left unquantized (width not a multiple of the group size):";
      for (const auto& path : result.unquantizedLayers) std::cerr << " " << path;
      std::cerr << "\n";
    }
    for (const auto& [layer, copy] : result.keptForTiedCopies)
      std::cerr << "corlith-convert: " << copy << " is tied to " << layer << ": both left unquantized\n";
    for (const auto& path : command.skipped)
      if (!command.offered->count(path))
        std::cerr << "corlith-convert: --skip " << path << ": no layer at this path"
                  << (path == "lm_head" ? " (a head tied to the embedding has none of its own: skip the "
                                          "embedding's path to keep it unquantized)"
                                        : "")
                  << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "corlith-convert: " << e.what() << "\n";
    return 1;
  }
}
