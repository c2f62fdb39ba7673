// A small tokenizer for the protocol tests: a fixed vocabulary of control tokens, words and
// single bytes, greedy longest-match encoding, and decoding that marks a cut UTF-8 character
// with U+FFFD as real tokenizers do.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/unicode/unicode.h"
#include "runtime/loading/tokenizer.h"

namespace corlith::testing {

// A token's position here becomes its id, so "<|call|>" is 4. Tests hard-code such ids, so
// inserting or reordering entries changes what they mean.
inline const std::vector<std::string> kHarmonyControls = {
    "<|start|>", "<|channel|>", "<|message|>",  "<|end|>",
    "<|call|>",  "<|return|>",  "<|constrain|>"};
// "<|end_of_text|>" has to stay last: velmoraTokenizer() drops it with pop_back(), which leaves
// ids 0 to 3 of the other controls unchanged.
inline const std::vector<std::string> kVelmoraControls = {"<|start|>", "<|message|>", "<|eom|>",
                                                          "<|eot|>", "<|end_of_text|>"};

class ProtocolTokenizer : public Tokenizer {
 public:
  // `controls` come first (ids 0, 1, ...), then `words`, then every printable ASCII byte and
  // the two bytes of "é". `wordsInEncoding` off makes encode() use single bytes only, so the
  // same text arrives in many more tokens.
  ProtocolTokenizer(std::vector<std::string> controls, std::vector<std::string> words = {},
                    bool wordsInEncoding = true)
      : wordsInEncoding_(wordsInEncoding) {
    for (auto& c : controls) add(c, true);
    for (auto& w : words) add(w, false);
    for (int b = 0x20; b < 0x7F; ++b) add(std::string(1, static_cast<char>(b)), false);
    // "é" goes in as two separate bytes, so a token boundary can fall inside the character. Bytes
    // outside these sets have no piece, and encode() drops them.
    for (const char* s : {"\n", "\xC3", "\xA9"}) add(s, false);
  }

  // Overrides for the edge cases of control-token lookup.
  std::set<std::string> hiddenFromLookup;             // convertTokenToId gives nothing
  // Matched against the whole text passed to encode(), before the greedy search; a text that
  // merely contains a key is encoded as usual.
  std::map<std::string, std::vector<int>> encodings;  // encode(text) gives these ids
  // Wins over hiddenFromLookup and the real index. Pointing one control at another's id makes the
  // two indistinguishable to code that looks them up.
  std::map<std::string, int> aliases;                 // convertTokenToId gives this id
  std::optional<std::string> unknown;
  std::optional<std::string> eos;

  // Throws std::out_of_range for a piece outside the vocabulary, and ignores the lookup overrides
  // above.
  int id(const std::string& piece) const { return index_.at(piece); }

  std::vector<int> encode(const std::string& text, bool) const override {
    if (auto it = encodings.find(text); it != encodings.end()) return it->second;
    std::vector<int> ids;
    size_t i = 0;
    while (i < text.size()) {
      size_t bestLen = 0;
      int best = -1;
      for (size_t k = 0; k < pieces_.size(); ++k) {
        const std::string& p = pieces_[k];
        // Controls stay whole even with words switched off, so framing survives while " to="
        // arrives as four tokens instead of one.
        bool usable = control_[k] || wordsInEncoding_ || p.size() == 1;
        // compare() clamps at the end of the text, so a piece longer than what remains cannot
        // match. Requiring a strictly greater length also keeps an empty piece from being chosen,
        // which would stall the loop.
        if (usable && p.size() > bestLen && text.compare(i, p.size(), p) == 0) {
          bestLen = p.size();
          best = static_cast<int>(k);
        }
      }
      // A byte without a piece is skipped and yields no id; `unknown` is not consulted.
      if (best < 0) {
        ++i;
        continue;
      }
      ids.push_back(best);
      i += bestLen;
    }
    return ids;
  }
  std::string decode(const std::vector<int>& ids, bool skipSpecialTokens) const override {
    std::string out;
    for (int t : ids) {
      if (t < 0 || static_cast<size_t>(t) >= pieces_.size()) continue;
      if (skipSpecialTokens && control_[static_cast<size_t>(t)]) continue;
      out += pieces_[static_cast<size_t>(t)];
    }
    // Repair runs on the joined bytes, not per token: the ids of C3 and A9 together give "é",
    // while C3 alone becomes a replacement character.
    return unicode::repairUtf8(out);
  }
  std::optional<int> convertTokenToId(const std::string& token) const override {
    if (auto it = aliases.find(token); it != aliases.end()) return it->second;
    if (hiddenFromLookup.count(token)) return std::nullopt;
    if (auto it = index_.find(token); it != index_.end()) return it->second;
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(int id) const override {
    if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) return std::nullopt;
    // Returns the raw piece, which may be half a character, and does not apply the overrides.
    return pieces_[static_cast<size_t>(id)];
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos; }
  std::optional<std::string> unknownToken() const override { return unknown; }
  std::vector<int> applyChatTemplate(const std::vector<TemplateMessage>&,
                                     const std::optional<std::vector<ToolSpec>>&,
                                     const std::optional<JSONObject>&) const override {
    return {};
  }

 private:
  // The first insertion of a piece fixes both its id and its control flag; later duplicates are
  // ignored. All three containers grow together, so an id is an index into pieces_ and control_.
  void add(const std::string& piece, bool control) {
    if (index_.count(piece)) return;
    index_[piece] = static_cast<int>(pieces_.size());
    pieces_.push_back(piece);
    control_.push_back(control);
  }
  bool wordsInEncoding_;
  std::vector<std::string> pieces_;
  std::vector<bool> control_;
  std::map<std::string, int> index_;
};

// "<|endoftext|>" is passed as a word, not a control: it is split into bytes when words are off,
// and decode() keeps it when skipping special tokens.
inline std::shared_ptr<ProtocolTokenizer> harmonyTokenizer(bool wordsInEncoding = true) {
  return std::make_shared<ProtocolTokenizer>(
      kHarmonyControls,
      std::vector<std::string>{"<|endoftext|>", "assistant", "analysis", "commentary", "final",
                               " to=", "functions.", "get_weather", "json", "Paris", "Hello",
                               " world", "{\"", "\":\""},
      wordsInEncoding);
}

inline std::shared_ptr<ProtocolTokenizer> velmoraTokenizer(bool withEndOfText = true,
                                                           bool wordsInEncoding = true) {
  std::vector<std::string> controls = kVelmoraControls;
  // Without the last control the words move down by one, "assistant" from 5 to 4, so tests should
  // get word ids through id().
  if (!withEndOfText) controls.pop_back();
  return std::make_shared<ProtocolTokenizer>(
      controls,
      std::vector<std::string>{
          "assistant", " to=", "self", "user", "get_weather", "<tamrel:function_calls>",
          "</tamrel:function_calls>", "<tamrel:invoke name=\"", "<tamrel:parameter name=\"",
          "</tamrel:parameter>", "</tamrel:invoke>", "Paris", "Hello", " world"},
      wordsInEncoding);
}

}  // namespace corlith::testing
