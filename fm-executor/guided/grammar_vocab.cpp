/*
 * Lists a tokenizer's vocabulary by probing ids upward from 0, then classifies the list by how its
 * strings spell bytes.
 */
#include "fm-executor/guided/grammar_vocab.h"

#include <cctype>

#include "platform/unicode/unicode.h"

namespace corlith {

namespace {
constexpr int kMaxProbedId = 500000;
}

const std::vector<std::string>& TokenizerVocabExtractor::byteLevelSpelling() {
  static const std::vector<std::string> spelling = [] {
    std::vector<std::string> out(256);
    // Advances only for bytes without a spelling of their own. Bytes 0 to 32 take U+0100 to
    // U+0120, 127 to 160 take U+0121 to U+0142, and 173 takes U+0143.
    char32_t shifted = 0x100;
    for (unsigned b = 0; b < 256; ++b) {
      bool own = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
      unicode::appendUtf8(out[b], own ? static_cast<char32_t>(b) : shifted++);
    }
    return out;
  }();
  return spelling;
}

bool TokenizerVocabExtractor::isByteFallbackEntry(const std::string& entry) {
  if (entry.size() != 6 || entry.compare(0, 3, "<0x") != 0 || entry[5] != '>') return false;
  return std::isxdigit(static_cast<unsigned char>(entry[3])) &&
         std::isxdigit(static_cast<unsigned char>(entry[4]));
}

bool TokenizerVocabExtractor::isByteLevelEntry(const std::string& entry) {
  // U+0100..U+013F are C4 80..C4 BF; U+0140..U+0143 are C5 80..C5 83.
  for (size_t i = 0; i + 1 < entry.size(); ++i) {
    auto lead = static_cast<unsigned char>(entry[i]);
    auto next = static_cast<unsigned char>(entry[i + 1]);
    if (lead == 0xC4 && next >= 0x80 && next <= 0xBF) return true;
    if (lead == 0xC5 && next >= 0x80 && next <= 0x83) return true;
  }
  return false;
}

VocabType TokenizerVocabExtractor::detectVocabType(const std::vector<std::string>& vocab) {
  bool byteLevel = false;
  for (const std::string& entry : vocab) {
    // A byte-fallback entry settles the type at once, while a byte-level one is only remembered,
    // so fallback wins even when it comes later in the list.
    if (isByteFallbackEntry(entry)) return VocabType::byteFallback;
    if (!byteLevel && isByteLevelEntry(entry)) byteLevel = true;
  }
  return byteLevel ? VocabType::byteLevel : VocabType::raw;
}

TokenizerVocabExtractor::GrammarVocab TokenizerVocabExtractor::extractForGrammar(
    const Tokenizer& tokenizer) {
  int size = 0;
  while (tokenizer.convertIdToToken(size)) {
    // Reached when id 500000 still has a token. The size is a count, one more than the last id, so
    // ids 0 to 500000 are all kept.
    if (size == kMaxProbedId) {
      size = kMaxProbedId + 1;
      break;
    }
    ++size;
  }
  GrammarVocab result;
  result.vocab.reserve(static_cast<size_t>(size));
  for (int id = 0; id < size; ++id)
    result.vocab.push_back(tokenizer.convertIdToToken(id).value_or(""));
  result.vocabType = detectVocabType(result.vocab);
  return result;
}

}  // namespace corlith
