/*
 * Computes per-token scores that steer guided decoding towards closing a JSON value and away from
 * blank tokens. Both compute methods probe the tokenizer for its consecutive ids and fill one
 * entry per id. The closing vector is then split by phases into one for text outside a string and
 * one for text inside. The blank-token ids found along the way are of the kind
 * WhitespaceRunTracker counts, token by token, to tell when a run has grown too long.
 */
#include "fm-executor/guided/token_biases.h"

#include <array>
#include <cctype>
#include <unordered_map>

#include "fm-executor/guided/grammar_vocab.h"
#include "platform/unicode/unicode.h"

namespace corlith {

namespace {

constexpr int kMaxProbedId = 500000;

// Byte-level BPE spelling read backwards: spelled character -> byte.
const std::unordered_map<std::string, unsigned char>& bpeUnicodeToByte() {
  // Built on the first call and shared by later ones.
  static const auto table = [] {
    std::unordered_map<std::string, unsigned char> map;
    const auto& spelling = TokenizerVocabExtractor::byteLevelSpelling();
    for (unsigned b = 0; b < 256; ++b) map[spelling[b]] = static_cast<unsigned char>(b);
    return map;
  }();
  return table;
}

// Tab, line feed, carriage return and space, the four whitespace characters JSON allows between
// tokens.
bool isWhitespaceByte(unsigned char b) { return b == 9 || b == 10 || b == 13 || b == 32; }

}  // namespace

int probedVocabularySize(const Tokenizer& tokenizer) {
  int size = 0;
  while (tokenizer.convertIdToToken(size)) {
    // Id 500000 still has a token here, so ids 0 to 500000 make 500,001 entries. A gap in the ids
    // ends the count earlier, and ids beyond it get no entry.
    if (size == kMaxProbedId) return kMaxProbedId + 1;
    ++size;
  }
  return size;
}

const std::set<std::string>& ClosingTokenBias::tier2Characters() {
  static const std::set<std::string> set = {"\"", "}", "]", "0", "1", "2", "3",
                                            "4",  "5", "6", "7", "8", "9"};
  return set;
}

const std::set<std::string>& ClosingTokenBias::separators() {
  static const std::set<std::string> set = {",", ":"};
  return set;
}

std::vector<float> ClosingTokenBias::compute(const Tokenizer& tokenizer,
                                             std::optional<int> eosTokenId) {
  const int n = probedVocabularySize(tokenizer);
  std::vector<float> bias(static_cast<size_t>(n), 0.0f);
  const auto& closing = tier2Characters();
  const auto& separating = separators();
  for (int id = 0; id < n; ++id) {
    auto token = tokenizer.convertIdToToken(id);
    if (!token) continue;
    float& entry = bias[static_cast<size_t>(id)];
    // Tested first because the quote is also in tier2Characters and would otherwise get kBracket.
    if (*token == "\"")
      entry = kQuote;
    else if (closing.count(*token))
      entry = std::isdigit(static_cast<unsigned char>((*token)[0])) ? kDigit : kBracket;
    else if (separating.count(*token))
      entry = kSeparator;
  }
  // Written last so that kEnd replaces whatever the token's text earned; an id outside the vector
  // is ignored.
  if (eosTokenId && *eosTokenId >= 0 && *eosTokenId < n)
    bias[static_cast<size_t>(*eosTokenId)] = kEnd;
  return bias;
}

// Recognises entries by exact value, which works because compute stores these same constants;
// kQuote and kEnd must stay distinct from the other scores.
ClosingTokenBias::Phases ClosingTokenBias::phases(const std::vector<float>& closing) {
  Phases p{closing, std::vector<float>(closing.size(), 0.0f)};
  for (size_t i = 0; i < closing.size(); ++i) {
    // Outside a string the quote drops from 100 to 45, below the separators' 60 and above the
    // digits' 30.
    if (closing[i] == kQuote) p.outsideString[i] = kOpeningQuote;
    if (closing[i] == kQuote || closing[i] == kEnd) p.insideString[i] = closing[i];
  }
  return p;
}

// A byte fallback entry such as "<0x0A>" yields the single byte 10, from the two hex digits at
// offset 3.
std::vector<unsigned char> WhitespaceTokenBias::tokenToBytes(const std::string& token) {
  if (TokenizerVocabExtractor::isByteFallbackEntry(token))
    return {static_cast<unsigned char>(std::stoi(token.substr(3, 2), nullptr, 16))};
  std::string text;
  // UTF-8 for U+2581, the mark that stands for a space in metaspace vocabularies.
  const std::string metaspace = "\xE2\x96\x81";
  for (size_t i = 0; i < token.size();) {
    if (token.compare(i, metaspace.size(), metaspace) == 0) {
      text += ' ';
      i += metaspace.size();
    } else {
      text += token[i++];
    }
  }
  std::vector<unsigned char> bytes;
  const auto& table = bpeUnicodeToByte();
  for (size_t i = 0; i < text.size();) {
    size_t length = unicode::decodeUtf8At(text, i).length;
    std::string scalar = text.substr(i, length);
    // Characters outside the byte-level table, the plain space among them, keep their own UTF-8
    // bytes.
    auto it = table.find(scalar);
    if (it != table.end()) {
      bytes.push_back(it->second);
    } else {
      for (unsigned char c : scalar) bytes.push_back(c);
    }
    i += length;
  }
  return bytes;
}

WhitespaceTokenBias::Result WhitespaceTokenBias::compute(const Tokenizer& tokenizer) {
  const int n = probedVocabularySize(tokenizer);
  Result result;
  result.bias.assign(static_cast<size_t>(n), 0.0f);
  for (int id = 0; id < n; ++id) {
    auto token = tokenizer.convertIdToToken(id);
    if (!token) continue;
    std::vector<unsigned char> bytes = tokenToBytes(*token);
    // Without this an empty token would pass the test below, having no byte to fail it.
    if (bytes.empty()) continue;
    bool blank = true;
    for (unsigned char b : bytes) blank = blank && isWhitespaceByte(b);
    if (blank) {
      result.bias[static_cast<size_t>(id)] = -200.0f;
      result.tokenIDs.insert(id);
    }
  }
  return result;
}

// With a threshold of 3, three blank tokens in a row set activated_; a later non-blank token
// resets the count but not the flag. A threshold of 0 or less is active from the start.
bool WhitespaceRunTracker::record(int tokenID) {
  if (whitespaceTokenIDs_.count(tokenID)) {
    ++consecutiveCount_;
    if (consecutiveCount_ >= threshold_) activated_ = true;
  } else {
    consecutiveCount_ = 0;
    if (threshold_ <= 0) activated_ = true;
  }
  return isActive();
}

}  // namespace corlith
