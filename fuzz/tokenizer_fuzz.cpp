// "tokenizer.json" read into a tokenizer, which then encodes the fuzzed text and decodes the
// ids back. Input: the file's text, a NUL, then the text to encode.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/json/json.h"
#include "platform/tokenizer/hub_tokenizer.h"
#include "platform/tokenizer/tokenizer_file_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corlith;
  auto [file, text] = fuzz::splitAtNul(fuzz::asText(data, size));
  std::shared_ptr<const tok::HubTokenizer> tokenizer;
  try {
    tokenizer = tok::HubTokenizer::fromJSON(parseJSON(file));
  } catch (const JSONError&) {
    return 0;
  } catch (const tok::TokenizerFileError&) {
    return 0;
  }
  for (bool special : {false, true}) {
    std::vector<int> ids = tokenizer->encode(text, special);
    (void)tokenizer->decode(ids, special);
    (void)tokenizer->addSpecialTokens(ids);
    for (int id : ids) {
      (void)tokenizer->idToToken(id);
      (void)tokenizer->isSpecial(id);
    }
  }
  // Ids the text never produced: out of range, negative.
  (void)tokenizer->decode({-1, 0, 1, 1 << 30}, false);
  (void)tokenizer->tokenToId(std::string(text));
  (void)tokenizer->unknownToken();
  return 0;
}
