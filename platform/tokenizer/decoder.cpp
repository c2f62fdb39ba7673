/*
 * Builds, from the decoder entry of a tokenizer file, a function that turns a list of token
 * strings into a list of text pieces. makeDecoder reads the settings once and captures them in a
 * lambda, so malformed or unsupported entries throw at construction rather than while decoding. A
 * Sequence builds its steps recursively and feeds the output of one into the next. Some steps
 * merge the list while others edit it token by token, so their order affects the result.
 */
#include "platform/tokenizer/decoder.h"

#include <memory>

#include "platform/tokenizer/byte_level.h"
#include "platform/tokenizer/normalizer.h"
#include "platform/tokenizer/text_chars.h"
#include "platform/tokenizer/tok_regex.h"
#include "platform/tokenizer/tokenizer_file_error.h"
#include "platform/unicode/unicode.h"

namespace corlith::tok {

namespace {

std::string stringOr(const JSONValue& node, const char* key, std::string fallback) {
  const JSONValue* v = node.find(key);
  return v && v->isString() ? v->asString() : fallback;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere and the loop would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text, so a replacement that contains the pattern is not replaced again.
    pos += to.size();
  }
}

std::string cleanup(std::string s) {
  static const std::pair<const char*, const char*> kRules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  // Rules run in table order, each over the whole string: "ca n't ." first becomes "ca n't." and
  // then "can't.".
  for (auto [from, to] : kRules) replaceAll(s, from, to);
  return s;
}

// "<0x41>" -> 0x41, or -1.
int byteToken(const std::string& t) {
  // The digits must be upper case; "<0x4a>" is taken as ordinary text.
  if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
  int v = 0;
  for (int i = 3; i < 5; ++i) {
    char c = t[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

Decoder makeDecoder(const JSONValue& node) {
  // An empty function means no decoding step; callers must test for it, since calling it throws.
  if (node.isNull()) return {};
  if (!node.isObject()) throw TokenizerFileError::malformed("decoder is not an object");
  std::string type = stringOr(node, "type", "");
  if (type == "ByteLevel") {
    return [](std::vector<std::string> tokens) {
      std::string joined;
      // One character's bytes may be spread over several tokens, so joining comes before the
      // conversion and repair.
      for (const auto& t : tokens) joined += t;
      return std::vector<std::string>{unicode::repairUtf8(charsToBytes(joined))};
    };
  }
  if (type == "ByteFallback") {
    return [](std::vector<std::string> tokens) {
      std::vector<std::string> out;
      std::string bytes;
      size_t pending = 0;
      // Ends a run of byte tokens. A valid run becomes one piece; otherwise each byte gives its
      // own U+FFFD, so <0xE2><0x41> yields two, although 0x41 alone would be "A".
      auto flush = [&] {
        if (pending == 0) return;
        if (unicode::isValidUtf8(bytes)) {
          out.push_back(bytes);
        } else {
          for (size_t i = 0; i < pending; ++i) out.push_back("\xEF\xBF\xBD");
        }
        bytes.clear();
        pending = 0;
      };
      for (auto& t : tokens) {
        int b = byteToken(t);
        if (b >= 0) {
          bytes += static_cast<char>(b);
          ++pending;
        } else {
          // The run must be written before this token to keep the order.
          flush();
          out.push_back(std::move(t));
        }
      }
      // Writes a run that reaches the end of the list.
      flush();
      return out;
    };
  }
  if (type == "Fuse") {
    // Makes later steps see one string: a Strip after this trims the whole text instead of each
    // token.
    return [](std::vector<std::string> tokens) {
      std::string joined;
      for (const auto& t : tokens) joined += t;
      return std::vector<std::string>{joined};
    };
  }
  if (type == "Strip") {
    std::string content = stringOr(node, "content", " ");
    // Just the first scalar of content is used, and a space if content is empty.
    char32_t ch = content.empty() ? U' ' : scalars(content)[0];
    size_t start = node["start"].isInt() ? static_cast<size_t>(node["start"].asInt()) : 0;
    size_t stop = node["stop"].isInt() ? static_cast<size_t>(node["stop"].asInt()) : 0;
    return [ch, start, stop](std::vector<std::string> tokens) {
      for (auto& t : tokens) {
        auto sc = scalars(t);
        size_t b = 0, e = sc.size();
        while (b < e && b < start && sc[b] == ch) ++b;
        // start and stop are the most characters to remove at each end: with start 1, "  a"
        // becomes " a". The b < e and e > b tests keep the ends from crossing.
        size_t stripped = 0;
        while (e > b && stripped < stop && sc[e - 1] == ch) {
          --e;
          ++stripped;
        }
        std::string r;
        for (size_t i = b; i < e; ++i) r += toUtf8(sc[i]);
        t = std::move(r);
      }
      return tokens;
    };
  }
  if (type == "Replace") {
    // The pattern is compiled once, and copies of the returned function share it.
    auto re = std::make_shared<Regex>(Regex::fromTokenizerPattern(patternSource(node["pattern"])));
    std::string content = stringOr(node, "content", "");
    return [re, content](std::vector<std::string> tokens) {
      for (auto& t : tokens) t = re->replaceAll(t, content);
      return tokens;
    };
  }
  if (type == "Metaspace") {
    std::string repl = stringOr(node, "replacement", "\xE2\x96\x81");
    std::string scheme = "always";
    // prepend_scheme takes precedence over add_prefix_space; with neither, the scheme is "always".
    if (const JSONValue* ps = node.find("prepend_scheme"); ps && ps->isString())
      scheme = ps->asString();
    else if (const JSONValue* ap = node.find("add_prefix_space"); ap && ap->isBool())
      scheme = ap->asBool() ? "always" : "never";
    // Any scheme but "never" strips the first token, "first" included.
    bool strip = scheme != "never";
    return [repl, strip](std::vector<std::string> tokens) {
      for (size_t i = 0; i < tokens.size(); ++i) {
        // The first token loses its markers altogether: they stand for the prepended space.
        replaceAll(tokens[i], repl, i == 0 && strip ? "" : " ");
      }
      return tokens;
    };
  }
  if (type == "WordPiece") {
    std::string prefix = stringOr(node, "prefix", "##");
    // Cleanup is on unless the file sets it to false.
    bool clean = !node["cleanup"].isBool() || node["cleanup"].asBool();
    return [prefix, clean](std::vector<std::string> tokens) {
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) {
          // "play", "##ing", "now" become "play", "ing", " now": a prefixed token continues the
          // word, and any other starts a new one.
          if (tokens[i].compare(0, prefix.size(), prefix) == 0)
            tokens[i].erase(0, prefix.size());
          else
            tokens[i].insert(0, " ");
        }
        // Must follow the inserted space: "." has just become " ." and is now reduced to "."
        // again. Rules match within a single token, not across two.
        if (clean) tokens[i] = cleanup(std::move(tokens[i]));
      }
      return tokens;
    };
  }
  if (type == "BPEDecoder") {
    std::string suffix = stringOr(node, "suffix", "</w>");
    return [suffix](std::vector<std::string> tokens) {
      // The suffix marks the end of a word, so it becomes a space except in the last token:
      // "lo</w>", "you</w>" give "lo ", "you".
      for (size_t i = 0; i < tokens.size(); ++i)
        replaceAll(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
      return tokens;
    };
  }
  if (type == "Sequence") {
    std::vector<Decoder> steps;
    // Null entries give an empty function and are skipped. Without a list of decoders the tokens
    // pass through unchanged.
    if (const JSONValue* list = node.find("decoders"); list && list->isArray())
      for (const auto& item : list->asArray())
        if (auto d = makeDecoder(item)) steps.push_back(std::move(d));
    return [steps](std::vector<std::string> tokens) {
      for (const auto& s : steps) tokens = s(std::move(tokens));
      return tokens;
    };
  }
  // A missing type reads as an empty string and ends here too.
  throw TokenizerFileError::unsupported("decoder " + type);
}

}  // namespace corlith::tok
