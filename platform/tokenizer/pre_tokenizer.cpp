/*
 * Builds the function that cuts normalized text into the pieces a model tokenizes. Most kinds
 * reduce to the same two steps: find byte ranges in each piece, by regex or by a character test,
 * then let one splitter decide whether the matched parts are dropped, kept apart or joined to a
 * neighbour. ByteLevel and Metaspace also rewrite the text around that split. Each function takes
 * a list of pieces and returns a new list, which is what allows Sequence to chain them.
 */
#include "platform/tokenizer/pre_tokenizer.h"

#include <memory>
#include <utility>

#include "platform/tokenizer/byte_level.h"
#include "platform/tokenizer/normalizer.h"
#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tok_regex.h"
#include "platform/tokenizer/tokenizer_file_error.h"

namespace corlith::tok {

namespace {

// What becomes of the matched parts. Splitting "a-b" on "-" gives: removed a, b; isolated a, -, b;
// mergedWithPrevious a-, b; mergedWithNext a, -b. Contiguous acts like isolated but joins
// neighbouring matches, so "a--b" gives a, --, b.
enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// A missing behaviour takes the caller's default, but an unknown name throws, since a silent
// default would tokenize differently from what the file asks for.
Behavior parseBehavior(const JSONValue& v, Behavior fallback) {
  if (!v.isString()) return fallback;
  const std::string& s = v.asString();
  if (s == "Removed") return Behavior::removed;
  if (s == "Isolated") return Behavior::isolated;
  if (s == "MergedWithPrevious") return Behavior::mergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::mergedWithNext;
  if (s == "Contiguous") return Behavior::contiguous;
  throw TokenizerFileError::unsupported("split behavior " + s);
}

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Splits one piece given the matched ranges, per behaviour.
void splitPiece(const std::string& piece, const Ranges& matches, Behavior behavior, bool invert,
                std::vector<std::string>& out) {
  // Segments in order, each flagged as a match or not.
  std::vector<std::pair<std::string, bool>> segs;
  // Ranges must be ascending and must not overlap, as both findAll and scalarRanges deliver them.
  // The gaps become unmatched segments, so the segments joined together give back the whole piece.
  size_t last = 0;
  for (auto [b, e] : matches) {
    if (b > last) segs.emplace_back(piece.substr(last, b - last), false);
    segs.emplace_back(piece.substr(b, e - b), true);
    last = e;
  }
  if (last < piece.size()) segs.emplace_back(piece.substr(last), false);
  // Inverting swaps the roles: the pattern then describes the text to keep and the gaps act as the
  // delimiters.
  if (invert)
    for (auto& s : segs) s.second = !s.second;

  switch (behavior) {
    case Behavior::removed:
      for (auto& [t, m] : segs)
        if (!m && !t.empty()) out.push_back(std::move(t));
      break;
    case Behavior::isolated:
      for (auto& [t, m] : segs)
        if (!t.empty()) out.push_back(std::move(t));
      break;
    case Behavior::contiguous: {
      // `cur` gathers a run of equal flags and is written out when the flag changes; `have` tells
      // the start apart from a run of unmatched text.
      std::string cur;
      bool curMatch = false, have = false;
      for (auto& [t, m] : segs) {
        // Neighbours of the same kind join, matched or not.
        if (have && m == curMatch) {
          cur += t;
          continue;
        }
        if (have && !cur.empty()) out.push_back(std::move(cur));
        cur = std::move(t);
        curMatch = m;
        have = true;
      }
      if (have && !cur.empty()) out.push_back(std::move(cur));
      break;
    }
    case Behavior::mergedWithPrevious: {
      // `cur` holds unmatched text that may still receive a match. It takes just one, so "a--b"
      // with two single matches gives a-, -, b.
      std::string cur;
      bool have = false;
      for (auto& [t, m] : segs) {
        if (m && have) {
          cur += t;
          out.push_back(std::move(cur));
          cur.clear();
          have = false;
        } else if (m) {
          out.push_back(std::move(t));
        } else {
          // Two unmatched segments can be adjacent when invert is set, as touching matches leave
          // no gap between them; they stay separate pieces.
          if (have) out.push_back(std::move(cur));
          cur = std::move(t);
          have = true;
        }
      }
      if (have && !cur.empty()) out.push_back(std::move(cur));
      break;
    }
    case Behavior::mergedWithNext: {
      std::string cur;
      bool have = false;  // a pending match waiting for what follows
      for (auto& [t, m] : segs) {
        if (m) {
          // A second match in a row pushes out the first alone, so "a--b" gives a, -, -b.
          if (have) out.push_back(std::move(cur));
          cur = std::move(t);
          have = true;
        } else {
          if (have) {
            cur += t;
            out.push_back(std::move(cur));
            cur.clear();
            have = false;
          } else {
            out.push_back(std::move(t));
          }
        }
      }
      // A match at the end has nothing to join and becomes a piece of its own.
      if (have && !cur.empty()) out.push_back(std::move(cur));
      break;
    }
  }
}

// Ranges of scalars that satisfy `pred`, each scalar its own range.
template <class Pred>
Ranges scalarRanges(const std::string& s, Pred pred) {
  // Offsets are in bytes, taken before and after decoding, so a range covers a whole multi-byte
  // character. As neighbours are not merged here, "!!" under isolated gives two pieces, while
  // contiguous joins them again.
  Ranges r;
  for (size_t pos = 0; pos < s.size();) {
    size_t b = pos;
    char32_t c = nextScalar(s, pos);
    if (pred(c)) r.emplace_back(b, pos);
  }
  return r;
}

// The pattern is shared because copies of the returned function must be possible. The unnamed
// flag, first section or not, has no bearing on this split.
PreTokenizer splitByRegex(std::shared_ptr<Regex> re, Behavior behavior, bool invert) {
  return [re, behavior, invert](std::vector<std::string> pieces, bool) {
    std::vector<std::string> out;
    for (const auto& p : pieces) splitPiece(p, re->findAll(p), behavior, invert, out);
    return out;
  };
}

template <class Pred>
PreTokenizer splitByChars(Pred pred, Behavior behavior) {
  return [pred, behavior](std::vector<std::string> pieces, bool) {
    std::vector<std::string> out;
    for (const auto& p : pieces) splitPiece(p, scalarRanges(p, pred), behavior, false, out);
    return out;
  };
}

// A word takes one preceding space with it. The lookahead makes a run of spaces give up its last
// one to the next word: "a  b" splits into "a", " " and " b". This is already in PCRE2 syntax and
// goes to the constructor without translation.
const char* kByteLevelPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

bool boolOr(const JSONValue& node, const char* key, bool fallback) {
  const JSONValue* v = node.find(key);
  return v && v->isBool() ? v->asBool() : fallback;
}

}  // namespace

PreTokenizer makePreTokenizer(const JSONValue& node) {
  if (node.isNull()) return {};
  if (!node.isObject()) throw TokenizerFileError::malformed("pre_tokenizer is not an object");
  std::string type = node["type"].isString() ? node["type"].asString() : "";
  if (type == "ByteLevel") {
    bool addPrefix = boolOr(node, "add_prefix_space", true);
    bool useRegex = boolOr(node, "use_regex", true);
    // A null pattern means the piece is converted whole.
    std::shared_ptr<Regex> re = useRegex ? std::make_shared<Regex>(kByteLevelPattern) : nullptr;
    return [addPrefix, re](std::vector<std::string> pieces, bool) {
      std::vector<std::string> out;
      for (auto& p : pieces) {
        // The space makes a word at the start of a piece look the same as one in mid-text. It is
        // added to each piece that is not empty and does not already begin with one.
        if (addPrefix && !p.empty() && p[0] != ' ') p.insert(p.begin(), ' ');
        if (re) {
          std::vector<std::string> parts;
          // Splitting comes before bytesToChars because the pattern tests for real letters and
          // spaces. Isolated also keeps stretches that nothing matches, such as malformed bytes,
          // so no input is lost.
          splitPiece(p, re->findAll(p), Behavior::isolated, false, parts);
          for (auto& part : parts) out.push_back(bytesToChars(part));
        } else if (!p.empty()) {
          out.push_back(bytesToChars(p));
        }
      }
      return out;
    };
  }
  if (type == "Split") {
    auto re = std::make_shared<Regex>(Regex::fromTokenizerPattern(patternSource(node["pattern"])));
    return splitByRegex(re, parseBehavior(node["behavior"], Behavior::isolated),
                        boolOr(node, "invert", false));
  }
  if (type == "Whitespace") {
    // Word characters as Unicode defines them: letters, marks, digits, connectors, joiners.
    auto re = std::make_shared<Regex>(
        "[\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]+|"
        "[^\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\s]+");
    // The pattern matches what is to be kept, either a run of word characters or a run of other
    // non-space ones. Inverted, the spaces between become the matches and are removed: "it's ok"
    // gives it, ', s, ok.
    return splitByRegex(re, Behavior::removed, true);
  }
  if (type == "WhitespaceSplit") return splitByChars(isWhitespace, Behavior::removed);
  if (type == "Punctuation")
    return splitByChars(isPunctuation, parseBehavior(node["behavior"], Behavior::isolated));
  if (type == "Digits") {
    // "a12" gives a, 12 by default and a, 1, 2 with individual digits.
    bool individual = boolOr(node, "individual_digits", false);
    return splitByChars(isNumeric, individual ? Behavior::isolated : Behavior::contiguous);
  }
  if (type == "BertPreTokenizer") {
    auto ws = splitByChars(isWhitespace, Behavior::removed);
    auto punct = splitByChars(isPunctuation, Behavior::isolated);
    // Whitespace goes first, then punctuation is cut out of what remains: "hi, you" gives hi, then
    // the comma, then you.
    return [ws, punct](std::vector<std::string> pieces, bool first) {
      return punct(ws(std::move(pieces), first), first);
    };
  }
  if (type == "Metaspace") {
    std::string repl =
        node["replacement"].isString() ? node["replacement"].asString() : "\xE2\x96\x81";
    // prepend_scheme wins when present; add_prefix_space is consulted in its absence and maps to
    // "always" or "never".
    std::string scheme = "always";
    if (const JSONValue* ps = node.find("prepend_scheme"); ps && ps->isString())
      scheme = ps->asString();
    else if (const JSONValue* ap = node.find("add_prefix_space"); ap && ap->isBool())
      scheme = ap->asBool() ? "always" : "never";
    bool split = boolOr(node, "split", true);
    auto re = std::make_shared<Regex>(Regex::literal(repl));
    return [repl, scheme, split, re](std::vector<std::string> pieces, bool first) {
      std::vector<std::string> out;
      for (size_t i = 0; i < pieces.size(); ++i) {
        std::string p;
        // Going byte by byte is sound in UTF-8, where the byte of a space cannot occur inside a
        // longer character.
        for (char c : pieces[i]) {
          if (c == ' ')
            p += repl;
          else
            p += c;
        }
        // "first" requires both the first section of the input and its first piece, so text after
        // an added token gets no prefix.
        bool prepend = scheme == "always" || (scheme == "first" && first && i == 0);
        // Spaces are already replaced at this point, so text that began with a space is not given
        // a second marker.
        if (prepend && p.compare(0, repl.size(), repl) != 0) p = repl + p;
        // Each marker starts a new piece. With "_" as replacement, "a b" becomes "_a_b" and splits
        // into _a and _b; without splitting it stays one piece.
        if (split)
          splitPiece(p, re->findAll(p), Behavior::mergedWithNext, false, out);
        else if (!p.empty())
          out.push_back(std::move(p));
      }
      return out;
    };
  }
  // Members that build to an empty function are left out, since calling one would throw. Each step
  // gets the pieces of the step before it and the same `first` flag.
  if (type == "Sequence") {
    std::vector<PreTokenizer> steps;
    if (const JSONValue* list = node.find("pretokenizers"); list && list->isArray())
      for (const auto& item : list->asArray())
        if (auto p = makePreTokenizer(item)) steps.push_back(std::move(p));
    return [steps](std::vector<std::string> pieces, bool first) {
      for (const auto& s : steps) pieces = s(std::move(pieces), first);
      return pieces;
    };
  }
  throw TokenizerFileError::unsupported("pre_tokenizer " + type);
}

}  // namespace corlith::tok
