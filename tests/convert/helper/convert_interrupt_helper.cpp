// Converts a folder over an existing output and ends the process (_exit(3)) at the named step
// of putting the new folder in place, as a kill there would.
//
//   convert_interrupt_helper <model-folder> <output-folder> <step> exchange|rename <bits>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "models/llm_model_conversion.h"
#include "runtime/loading/convert/model_conversion.h"

namespace {
const char* stopAt = nullptr;
void stopHere(const char* step) {
  if (std::strcmp(step, stopAt) == 0) ::_exit(3);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(
        stderr, "usage: convert_interrupt_helper <model> <output> <step> exchange|rename <bits>\n");
    return 2;
  }
  using namespace corlith;
  stopAt = argv[3];
  setModelConversionStepHookForTesting(stopHere);
  setModelConversionExchangeForTesting(std::string(argv[4]) == "exchange");
  try {
    ModelConversionOptions options;
    options.quantization.bits = std::atoi(argv[5]);
    options.overwriteExistingOutput = true;
    convertTextModel(argv[1], std::nullopt, argv[2], options);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "convert_interrupt_helper: %s\n", e.what());
    return 1;
  }
}
