// The model folder's small JSON files: config.json into the base configuration,
// generation_config.json, and tokenizer_config.json with its chat-template choice.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/json/json.h"
#include "platform/tokenizer/tokenizer_config.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "runtime/loading/base_configuration.h"
#include "runtime/loading/generation_config_file.h"
#include "runtime/loading/record_decoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  JSONValue v;
  try {
    v = parseJSON(fuzz::asText(data, size), json5());
  } catch (const JSONError&) {
    return 0;
  }
  try {
    BaseConfiguration c = BaseConfiguration::decode(v);
    (void)c.effectiveEOSTokenIds();
    if (auto layers = c.perLayerQuantization()) (void)layers->quantizationFor("model.embed_tokens");
    // What we write reads back to the same record.
    if (!(BaseConfiguration::decode(c.encode()) == c)) __builtin_trap();
  } catch (const DecodingError&) {
  }
  try {
    GenerationConfigFile g = GenerationConfigFile::decode(v);
    if (!(GenerationConfigFile::decode(g.encode()) == g)) __builtin_trap();
  } catch (const DecodingError&) {
  }
  try {
    tok::TokenizerConfig t = tok::TokenizerConfig::fromJSON(v);
    (void)t.selectChatTemplate(true);
    (void)t.selectChatTemplate(false);
  } catch (const tok::TokenizerFileError&) {
  }
  return 0;
}
