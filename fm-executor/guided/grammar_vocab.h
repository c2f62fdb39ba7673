// Reads a model's vocabulary out of the runtime tokenizer for the grammar engine and decides
// how its token strings encode bytes.
#pragma once

#include <string>
#include <vector>

#include "runtime/loading/tokenizer.h"

namespace corlith {

// The position is the integer the grammar engine takes.
enum class VocabType { raw = 0, byteFallback = 1, byteLevel = 2 };

struct TokenizerVocabExtractor {
  struct GrammarVocab {
    std::vector<std::string> vocab;  // index = token id
    VocabType vocabType = VocabType::raw;
  };

  // Ids are probed from 0 up to the first without a token, at most 500,001 of them.
  static GrammarVocab extractForGrammar(const Tokenizer& tokenizer);

  // "<0xHH>" with two hex digits.
  static bool isByteFallbackEntry(const std::string& entry);
  // Holds a scalar from U+0100 to U+0143, the stand-ins byte-level BPE uses for unprintable bytes.
  static bool isByteLevelEntry(const std::string& entry);
  static VocabType detectVocabType(const std::vector<std::string>& vocab);
  // How byte-level BPE spells each byte: printable bytes as themselves, the other 68 as
  // U+0100 to U+0143 in byte order. Index = byte.
  static const std::vector<std::string>& byteLevelSpelling();
};

}  // namespace corlith
