// corlith-mtp-demo: greedy multi-token-prediction speculative decoding with the Qwen3.5
// drafter, beside plain greedy decoding of the same prompt, on one model folder (the target)
// and a drafter folder (by default the same one, whose "mtp." weights the drafter keeps).
// Exit status: 0 the two token lists agree, 1 a load or generation failed or they differ,
// 2 the command line is wrong.
#include <mlx/array.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "models/hybrid/qwen35_mtp_registration.h"
#include "models/mtp_drafter_model_factory.h"
#include "models/text_model_loading.h"
#include "runtime/generation/generate_parameters.h"
#include "runtime/generation/mtp_speculative_token_iterator.h"
#include "runtime/generation/token_iterator.h"
#include "runtime/loading/tokenizer.h"
#include "tools/command_line.h"

namespace {

using namespace corlith;

constexpr const char* kHelp =
    R"(usage: corlith-mtp-demo [options] <model-folder> <prompt-ids>

Registers the Qwen3.5 multi-token-prediction drafters, loads the target of <model-folder> and
the drafter of --drafter (default: the same folder), and decodes <prompt-ids> (comma-separated
token ids) greedily twice: plainly and speculatively. Prints both token lists and the accepted
and proposed draft counts.

options:
  --drafter FOLDER      the drafter's folder
  --max-new-tokens N    tokens to generate (default 16)
  --block-size N        speculative block size (default 2; the drafter allows at most 2)
  --help                this text
)";

struct CommandLine {
  bool help = false;
  // An empty drafter means the option was not given, so parse can tell when to fall back to the
  // target's folder.
  std::string folder, drafter;
  int maxNewTokens = 16;
  int blockSize = 2;
  std::vector<int> prompt;
};

// Options and positional arguments may come in any order. A malformed option throws UsageError
// even when --help is also present, because the help flag is looked at only after the loop has
// read every argument.
CommandLine parse(int argc, char** argv) {
  CommandLine c;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it: with "--block-size
    // 2" the 2 is never seen as a positional argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw tools::UsageError{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--help")
      c.help = true;
    else if (a == "--drafter")
      c.drafter = value();
    else if (a == "--max-new-tokens")
      c.maxNewTokens = tools::parseCount(a, value());
    else if (a == "--block-size")
      c.blockSize = tools::parseCount(a, value());
    else if (a.rfind("--", 0) == 0)
      throw tools::UsageError{"unknown option " + a};
    else
      positional.push_back(a);
  }
  // Returns before the positional check so that --help works without a folder or prompt.
  if (c.help) return c;
  if (positional.size() != 2) throw tools::UsageError{"expected <model-folder> and <prompt-ids>"};
  c.folder = positional[0];
  if (c.drafter.empty()) c.drafter = c.folder;
  // Splits at commas: "5,6,7" gives three ids, and a trailing comma adds none. A doubled comma
  // passes an empty string to parseNumber.
  std::stringstream ids(positional[1]);
  for (std::string id; std::getline(ids, id, ',');)
    c.prompt.push_back(tools::parseNumber<int>("<prompt-ids>", id));
  // Reached with no ids when the argument is an empty string, since getline then yields nothing.
  if (c.prompt.empty()) throw tools::UsageError{"<prompt-ids> is empty"};
  return c;
}

// The prompt arrives as token ids and the output is printed as ids, so no text is encoded or
// decoded here. The drafter factory still takes a loader; this one gives it a null tokenizer,
// which code using the container must not dereference.
struct NoTokenizer : TokenizerLoader {
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    return nullptr;
  }
};

// Runs the iterator until it returns an empty optional, so the iterator is used up afterwards and
// the loop relies on it to end.
std::vector<int> drain(TokenIteratorProtocol& it) {
  std::vector<int> out;
  while (auto t = it.next()) out.push_back(*t);
  return out;
}

void print(const std::string& label, const std::vector<int>& tokens) {
  std::cout << label << ": ";
  for (size_t i = 0; i < tokens.size(); ++i) std::cout << (i ? "," : "") << tokens[i];
  std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine c;
  if (auto status = tools::parseCommandLine("corlith-mtp-demo", kHelp, parse, argc, argv, c))
    return *status;
  try {
    // Registration comes before the factory is asked for a drafter below.
    Qwen35TextMTPRegistration::registerDrafters();
    auto target = loadTextModel(c.folder).model;
    NoTokenizer noTokenizer;
    auto container = MTPDrafterModelFactory::shared().loadContainer(c.drafter, noTokenizer);
    auto drafter = container->perform([](MTPDrafterContext& context) { return context.model; });

    // Both runs share these parameters. Temperature 0 makes decoding greedy, which is what lets
    // the two token lists be compared for equality.
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = c.maxNewTokens;
    // A one-dimensional int32 array: three ids give shape {3}.
    mlx::core::array prompt(c.prompt.data(), {static_cast<int>(c.prompt.size())}, mlx::core::int32);
    TokenIterator plainIterator(LMInput(prompt), target, std::optional<KVCacheList>(), std::nullopt,
                                parameters);
    // The plain run is drained completely before the speculative iterator is built on the same
    // target.
    auto plain = drain(plainIterator);
    MTPSpeculativeTokenIterator speculative(LMInput(prompt), target, drafter, std::nullopt,
                                            parameters, c.blockSize);
    auto drafted = drain(speculative);
    // Called once the iterator is drained and before its draft counters are read.
    speculative.finalizeGeneration();
    print("plain", plain);
    print("speculative", drafted);
    std::cout << "accepted=" << speculative.acceptedDraftTokens()
              << " proposed=" << speculative.proposedDraftTokens();
    if (auto reason = speculative.passthroughReason()) std::cout << " passthrough=" << *reason;
    std::cout << "\n";
    // Vector equality also compares lengths, so a run that stops early counts as a difference.
    return plain == drafted ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "corlith-mtp-demo: " << e.what() << "\n";
    return 1;
  }
}
