// corlith-diffusion-demo: runs the block-diffusion model's generation loops on a model folder
// and prints each loop's tokens and its number of model passes (nfe), one line per loop.
// Exit status: 0 done, 1 the model or a loop failed, 2 the command line is wrong.
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "models/hybrid/nemotron_labs_diffusion.h"
#include "models/text_model_loading.h"
#include "platform/error/error.h"
#include "tools/command_line.h"

namespace {

using namespace corlith;

constexpr const char* kHelp =
    R"(usage: corlith-diffusion-demo [options] <model-folder> <prompt-ids>

Loads the "nemotron_labs_diffusion" model of <model-folder> and runs its greedy generation
loops on <prompt-ids> (comma-separated token ids, e.g. 1,15043,3186), printing for each loop
the prompt and generated ids and the number of model passes (nfe).

options:
  --loop NAME           ar, diffusion, speculative or all (default all)
  --max-new-tokens N    tokens to generate (default 16; a multiple of --block-length for diffusion)
  --block-length N      block length of the diffusion and self-speculative loops (default 4)
  --threshold F         confidence threshold; 0 or less: none (default 0)
  --eos ID              end-of-sequence id that stops generation
  --help                this text
)";

// The values here are the defaults the help text states, so the two have to change together.
struct CommandLine {
  bool help = false;
  std::string loop = "all";
  int maxNewTokens = 16;
  int blockLength = 4;
  float threshold = 0;
  std::optional<int64_t> eos;
  std::string folder;
  std::vector<int64_t> prompt;
};

// Collects the words first and checks them afterwards, so only the last --loop given is tested.
// Words starting with two dashes are options; anything else, a single dash included, is
// positional.
CommandLine parse(int argc, char** argv) {
  CommandLine c;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the next word and steps the loop index over it, so each branch calls it just once.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw tools::UsageError{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--help")
      c.help = true;
    else if (a == "--loop")
      c.loop = value();
    else if (a == "--max-new-tokens")
      c.maxNewTokens = tools::parseCount(a, value());
    else if (a == "--block-length")
      c.blockLength = tools::parseCount(a, value());
    else if (a == "--threshold")
      c.threshold = tools::parseNumber<float>(a, value());
    else if (a == "--eos")
      c.eos = tools::parseNumber<int64_t>(a, value());
    else if (a.rfind("--", 0) == 0)
      throw tools::UsageError{"unknown option " + a};
    else
      positional.push_back(a);
  }
  // Leaves before the checks below, so --help works without a folder or prompt.
  if (c.help) return c;
  if (c.loop != "ar" && c.loop != "diffusion" && c.loop != "speculative" && c.loop != "all")
    throw tools::UsageError{"--loop takes ar, diffusion, speculative or all, got '" + c.loop + "'"};
  if (positional.size() != 2) throw tools::UsageError{"expected <model-folder> and <prompt-ids>"};
  c.folder = positional[0];
  // Splits at commas: "1,15043,3186" gives three ids. An empty piece, as in "1,,3", or a space
  // before an id is a usage error, because the whole piece must be a number. One trailing comma is
  // accepted, since getline finds nothing after it.
  std::stringstream ids(positional[1]);
  for (std::string id; std::getline(ids, id, ',');)
    c.prompt.push_back(tools::parseNumber<int64_t>("<prompt-ids>", id));
  return c;
}

// One line per loop, with a comma before each token but the first, such as "ar: nfe=2
// tokens=1,5,9".
void print(const std::string& loop, const nld::DiffusionResult& r) {
  std::cout << loop << ": nfe=" << r.nfe << " tokens=";
  for (size_t i = 0; i < r.tokens.size(); ++i) std::cout << (i ? "," : "") << r.tokens[i];
  std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine c;
  if (auto status = tools::parseCommandLine("corlith-diffusion-demo", kHelp, parse, argc, argv, c))
    return *status;
  // Loading and all loops share this block, so a failure in either ends with status 1. Lines of
  // loops that had finished by then are already written.
  try {
    auto loaded = loadTextModel(c.folder);
    // The loader returns a general model type; the cast gives null for a folder that holds another
    // kind of model, which is reported as a failure, not a usage error.
    auto model = std::dynamic_pointer_cast<nld::NemotronLabsDiffusionModel>(loaded.model);
    if (!model) {
      std::cerr << "corlith-diffusion-demo: " << c.folder
                << " is not a block-diffusion model folder\n";
      return 1;
    }
    // "all" passes each of the three tests, so the loops run one after another on the same loaded
    // model with the same prompt.
    if (c.loop == "ar" || c.loop == "all")
      print("ar", model->arGenerate(c.prompt, c.maxNewTokens, c.eos));
    // A threshold of 0 or less becomes an empty optional, this loop's way of having none.
    if (c.loop == "diffusion" || c.loop == "all")
      print("diffusion",
            model->diffusionGenerate(
                c.prompt, c.maxNewTokens, c.blockLength,
                c.threshold > 0 ? std::optional<float>(c.threshold) : std::nullopt, c.eos));
    // Here the threshold is passed as the plain number, 0 included, as this call takes no
    // optional.
    if (c.loop == "speculative" || c.loop == "all")
      print("speculative",
            model->linearSpecGenerate(c.prompt, c.maxNewTokens, c.blockLength, c.threshold, c.eos));
  } catch (const std::exception& e) {
    std::cerr << "corlith-diffusion-demo: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
