// corlith-convert: quantizes an unquantized text-model folder into a new folder.
// Exit status: 0 converted, 1 the conversion failed, 2 the command line is wrong.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/llm_model_conversion.h"
#include "platform/error/error.h"
#include "runtime/loading/convert/model_conversion_error.h"
#include "runtime/loading/convert/model_conversion_records.h"
#include "tools/command_line.h"

namespace {

using namespace corlith;

// Printed verbatim by parseCommandLine on standard output when help is asked for, while a usage
// error prints just its own message and points here. The defaults and units named in this text are
// set elsewhere, in parse() and the conversion options, so a change to one has to be made in both.
constexpr const char* kHelp = R"(usage: corlith-convert [options] <model-folder> <output-folder>

Quantizes the safetensors weights of an unquantized text model and writes a new model folder:
the quantized weights (sharded, with model.safetensors.index.json), the tokenizer and other
small files of the source, and config.json with its "quantization" settings.

options:
  --bits N              bits per weight (default: the mode's own, 4; 8 for mxfp8)
  --group-size N        weights per scale (default: 64 affine, 32 mxfp4/mxfp8, 16 nvfp4; see
                        below for models that are mostly embedding)
  --mode MODE           affine (default), mxfp4, mxfp8 or nvfp4
  --q4-zero             4-bit block rounding for linear layers (4 bits, group size 32, affine)
  --embedding-bits B    bits of the embedding layers, BITS:GROUP_SIZE, or "float" to leave
                        them unquantized (default: 8 when the default is affine below 8 bits,
                        else the default; see below)
  --head-bits B         the same for the output head; a head tied to the embedding is the
                        embedding, which then takes this setting
  --layer-bits P=B      bits (BITS:GROUP_SIZE, or "float") of the layers whose module path
                        matches the shell pattern P, for example
                        'model.layers.*.mlp.down_proj=8' (repeatable; later ones win)
  --skip PATH           leave the layer at this module path unquantized (repeatable),
                        for example --skip lm_head; skipping a tied head keeps the
                        embedding unquantized
  --tokenizer FOLDER    take the tokenizer files from this folder too
  --max-shard-size N    most bytes of tensor data per weight file; K, M, G suffixes are
                        binary units (default 5G)
  --overwrite           replace an existing output folder once the new one is complete
  --quiet               no progress or summary on standard error (the layers left
                        unquantized are still named there)
  -h, --help            this text

Where the embedding and head hold most of the weights (small models with large vocabularies)
and the default is affine below 6 bits, they keep 6 bits in groups of 64 instead of 8 bits, and
without --group-size the other layers take groups of 32: about the size of a plain 4-bit file,
with less loss than groups of 64 give.

exit status: 0 converted, 1 conversion failed (message on standard error), 2 usage error.
)";

using tools::parseCount;
using tools::UsageError;

// Takes off one unit letter of either case, reads the rest as a whole number and multiplies: "5G"
// becomes 5 * 1073741824 = 5368709120. A fraction such as "1.5G" is refused because from_chars
// stops at the point.
int64_t parseByteCount(std::string_view text) {
  int64_t multiplier = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    char unit = digits.back();
    if (unit == 'K' || unit == 'k') multiplier = int64_t(1) << 10;
    if (unit == 'M' || unit == 'm') multiplier = int64_t(1) << 20;
    if (unit == 'G' || unit == 'g') multiplier = int64_t(1) << 30;
    // The last character goes only when it was a known unit. In "5T" the T stays, so the number
    // ends before the text does and the check below refuses it.
    if (multiplier != 1) digits.remove_suffix(1);
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The limit is divided instead of the value being multiplied, since the product itself could
  // overflow. With G the largest count that passes is 8589934591, which is INT64_MAX / 2^30; one
  // more is a usage error.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (value > 0 && value > INT64_MAX / multiplier))
    throw UsageError{"--max-shard-size needs a byte count, got '" + std::string(text) + "'"};
  return value * multiplier;
}

// "float", a bit count, or BITS:GROUP_SIZE.
ModelConversionLayerPrecision parsePrecision(std::string_view option, std::string_view text) {
  // No bit count stands for leaving the layers unquantized, which keeps "float" distinct from any
  // number.
  if (text == "float") return {.bits = std::nullopt};
  auto colon = text.find(':');
  // A bare bit count leaves the group size at the record's own default.
  if (colon == std::string_view::npos) return {.bits = parseCount(option, text)};
  // "6:64" gives 6 bits in groups of 64. Both halves must be whole integers, so "6:" and ":64" are
  // usage errors that name the option.
  return {parseCount(option, text.substr(0, colon)), parseCount(option, text.substr(colon + 1))};
}

// What parse() hands to main(). The conversion settings sit in the library's own options record,
// so settings without an option on the command line keep that record's defaults.
struct CommandLine {
  bool help = false;
  bool quiet = false;
  std::vector<std::string> positional;
  // When empty, main() passes on an empty path and no extra tokenizer folder is named.
  std::optional<std::string> tokenizer;
  ModelConversionOptions options;
};

// Walks the words once from left to right, so options and folders may be mixed. A repeated
// single-value option keeps its last value, while --skip and --layer-bits add to lists. Bad input
// leaves as a UsageError, which parseCommandLine turns into exit status 2.
CommandLine parse(int argc, char** argv) {
  CommandLine c;
  bool q4Zero = false;
  ModelConversionRecipe recipe;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next word and moves the loop index past it, so a branch must call this once per
    // value it needs. The word is taken as it stands, even with a leading dash: "--skip --quiet"
    // skips a layer called "--quiet". The views point into argv, which outlives the parsing.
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
      if (!mode)
        throw UsageError{"unknown --mode '" + std::string(name) +
                         "' (affine, mxfp4, mxfp8, nvfp4)"};
      c.options.quantization.mode = *mode;
    } else if (arg == "--q4-zero") {
      q4Zero = true;
    } else if (arg == "--skip") {
      recipe.skippedLayers.emplace_back(value());
    } else if (arg == "--embedding-bits") {
      recipe.embeddingPrecision = parsePrecision(arg, value());
    } else if (arg == "--head-bits") {
      recipe.headPrecision = parsePrecision(arg, value());
    } else if (arg == "--layer-bits") {
      auto rule = value();
      // The last '=' splits the rule, so the pattern may itself contain one: "a=b=8" is the
      // pattern "a=b" with 8 bits. An empty pattern is refused here and an empty precision by
      // parsePrecision.
      auto equals = rule.rfind('=');
      if (equals == std::string_view::npos || equals == 0)
        throw UsageError{"--layer-bits needs PATTERN=BITS, got '" + std::string(rule) + "'"};
      // Appended in command-line order, which has to be kept because later rules win over earlier
      // ones.
      recipe.layerRules.push_back(
          {std::string(rule.substr(0, equals)), parsePrecision(arg, rule.substr(equals + 1))});
    } else if (arg == "--tokenizer") {
      c.tokenizer = std::string(value());
    } else if (arg == "--max-shard-size") {
      c.options.maxShardSize = parseByteCount(value());
    } else if (arg == "--overwrite") {
      c.options.overwriteExistingOutput = true;
    } else if (arg == "--quiet") {
      c.quiet = true;
    } else if (arg.starts_with("-") && arg != "-") {
      // Options are matched as whole words, so "--bits=4" ends here as unknown. A lone "-" counts
      // as a folder name; a folder whose name starts with a dash has to be written like "./-name".
      throw UsageError{"unknown option '" + std::string(arg) + "'"};
    } else {
      c.positional.emplace_back(arg);
    }
  }
  // Applied after the loop, so the place of --q4-zero among the other options makes no difference.
  if (q4Zero) c.options.quantization.calibration = ModelConversionQuantizationCalibration::q4Zero;
  // With help asked for the folders may be missing; parseCommandLine then prints the help text
  // instead of a usage error.
  if (!c.help && c.positional.size() != 2)
    throw UsageError{"expected a model folder and an output folder"};
  c.options.recipe = std::move(recipe);
  return c;
}

// Stage names as they start, then the share done in steps of a tenth.
ModelConversionProgressHandler progressPrinter() {
  // The last tenth printed lives on the heap and is shared by the handler and its copies, so they
  // count on from the same value after this function has returned.
  auto shown = std::make_shared<int>(0);
  return [shown](const ModelConversionProgress& p) {
    // A report without a fraction announces a stage. Setting the tenth back to 0 lets the next
    // stage print its steps from the start.
    if (!p.fractionCompleted) {
      *shown = 0;
      std::cerr << "corlith-convert: " << stageName(p.stage) << "\n";
      return;
    }
    // The share is cut down, not rounded: 0.37 gives 3 and prints 30%. Further reports within the
    // same tenth print nothing, and neither does tenth 0 straight after a stage name, since 0 is
    // already the stored value.
    int tenth = static_cast<int>(*p.fractionCompleted * 10);
    if (tenth == *shown) return;
    *shown = tenth;
    std::cerr << "corlith-convert: " << stageName(p.stage) << " " << tenth * 10 << "%"
              << (p.message ? " (" + *p.message + ")" : "") << "\n";
  };
}

// Decimal megabytes, unlike the binary units of --max-shard-size: a 5G limit of 5368709120 bytes
// would show as 5368.7 MB.
std::string megabytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
  return text;
}

// Built from the effective values, so defaults show up as real numbers. printSummary also uses the
// text as a grouping key: layers whose settings read the same share one line.
std::string describe(const ModelConversionQuantization& q) {
  return std::to_string(q.effectiveBits()) + " bits, group size " +
         std::to_string(q.effectiveGroupSize()) + ", " + quantizationModeName(q.effectiveMode());
}

// Output size, bits per weight, and which layers kept which precision.
void printSummary(const ModelConversionResult& result) {
  // Counts the regular files directly in the output folder, without descending into subfolders.
  // Configuration and tokenizer files are included, so this total differs from the tensor bytes in
  // weightBytes.
  int64_t folderBytes = 0;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(result.outputDirectory))
    if (entry.is_regular_file()) {
      folderBytes += static_cast<int64_t>(entry.file_size());
      ++files;
    }
  char bits[32];
  // Spreads all tensor bytes over the source's weights, so scales and unquantized layers raise the
  // figure above the plain bit count: 1000 weights in 625 bytes give 5.00. A source count of 0
  // prints 0.00 instead of dividing by zero.
  std::snprintf(bits, sizeof bits, "%.2f",
                result.sourceWeightCount > 0
                    ? double(result.weightBytes) * 8 / double(result.sourceWeightCount)
                    : 0.0);
  std::cerr << "corlith-convert: wrote " << result.outputDirectory.string() << ": "
            << megabytes(folderBytes) << " in " << files << " files, " << bits
            << " bits per weight (" << megabytes(result.weightBytes) << " of tensors for "
            << result.sourceWeightCount << " weights)\n";
  std::map<std::string, std::vector<std::string>> groups;
  // A quantized layer without an entry of its own in layerQuantization took the default setting.
  auto atDefault =
      std::count_if(result.quantizedLayers.begin(), result.quantizedLayers.end(),
                    [&](const std::string& path) { return !result.layerQuantization.count(path); });
  // isSkip() is asked first because quantization() is dereferenced for the other decisions. The
  // map sorts the labels, so the lines come out in a stable order.
  for (const auto& [path, decision] : result.layerQuantization)
    groups[decision.isSkip() ? "full precision (asked)" : describe(*decision.quantization())]
        .push_back(path);
  // Reported when the result carries a share, and rounded to a whole percent: 0.625 prints 63%.
  if (result.embeddingHeavyShare)
    std::cerr << "corlith-convert: the embedding and head hold "
              << std::lround(*result.embeddingHeavyShare * 100)
              << "% of the weights: 6 bits for them, not 8\n";
  if (result.quantization)
    std::cerr << "corlith-convert: " << describe(*result.quantization) << ": " << atDefault
              << " layers\n";
  for (const auto& [setting, paths] : groups) {
    std::cerr << "corlith-convert: " << setting << ":";
    // Long lists are cut to six paths: eight layers print six and then "and 2 more".
    for (size_t i = 0; i < paths.size() && i < 6; ++i) std::cerr << " " << paths[i];
    if (paths.size() > 6) std::cerr << " and " << paths.size() - 6 << " more";
    std::cerr << "\n";
  }
}

}  // namespace

// Parses, converts and reports. On success standard output carries just the paths of the weight
// files, one per line, and all messages go to standard error, so a script can read the paths
// directly.
int main(int argc, char** argv) {
  CommandLine command;
  if (auto status = tools::parseCommandLine("corlith-convert", kHelp, parse, argc, argv, command))
    return *status;
  ModelConversionProgressHandler progress;
  // Under --quiet the handler stays empty, and convertTextModel is called with it in that state.
  if (!command.quiet) progress = progressPrinter();
  try {
    std::optional<std::filesystem::path> tokenizer;
    if (command.tokenizer) tokenizer = *command.tokenizer;
    auto result = convertTextModel(command.positional[0], tokenizer, command.positional[1],
                                   command.options, progress);
    for (const auto& file : result.weightsURLs) std::cout << file.string() << "\n";
    // This and the tied-layer notice stand outside the quiet test, since they tell of layers that
    // stayed unquantized without being asked to.
    if (!result.unquantizedLayers.empty()) {
      std::cerr << "corlith-convert: left unquantized (width not a multiple of the group size):";
      for (const auto& path : result.unquantizedLayers) std::cerr << " " << path;
      std::cerr << "\n";
    }
    for (const auto& [layer, copy] : result.keptForTiedCopies)
      std::cerr << "corlith-convert: " << copy << " is tied to " << layer
                << ": both left unquantized\n";
    if (!command.quiet) printSummary(result);
    return 0;
  } catch (const ModelConversionError& e) {
    // This case gets its own wording because its remedy is an option of this tool. Comparing
    // through string_view compares the characters, even if caseName() gives a plain pointer.
    if (e.caseName() == std::string_view("outputDirectoryExists"))
      std::cerr
          << "corlith-convert: " << e.directory().string()
          << " already exists: pass --overwrite to replace it, or choose another output folder\n";
    else
      std::cerr << "corlith-convert: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "corlith-convert: " << e.what() << "\n";
    return 1;
  }
}
