// config.json of a model folder built into a model: the folder holds the fuzzed config.json and
// one small weight file. Loading ends in a model or an error; the fuzzer's memory limits catch a
// module tree or an allocation that the weights don't back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "fuzz_support.h"
#include "models/text_model_loading.h"

namespace {

namespace fs = std::filesystem;

// A scratch folder with "model.safetensors" holding one float32 vector of 64.
fs::path modelFolder() {
  fs::path folder = corlith::fuzz::scratchFolder() / "model";
  fs::create_directories(folder);
  std::string header =
      R"({"model.norm.weight":{"dtype":"F32","shape":[64],"data_offsets":[0,256]}})";
  while (header.size() % 8) header += ' ';
  std::string file(8, '\0');
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  file += header;
  file += std::string(256, '\0');
  std::ofstream(folder / "model.safetensors", std::ios::binary) << file;
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path folder = modelFolder();
  {
    std::ofstream config(folder / "config.json", std::ios::binary | std::ios::trunc);
    config << corlith::fuzz::asText(data, size);
  }
  try {
    (void)corlith::loadTextModel(folder);
  } catch (const std::bad_alloc&) {
    __builtin_trap();  // an allocation the configuration asked for and the weights don't back
  } catch (const std::exception&) {
  }
  return 0;
}
