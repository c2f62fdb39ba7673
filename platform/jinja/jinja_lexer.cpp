/*
 * Turns template source into a flat token list in one forward pass. run() alternates between a
 * stretch of plain text and the tag that follows it, handing each tag to the comment, raw or
 * general tag routine. Those routines share pos_ and line_, which advanceTo() moves together, so
 * token lines stay right as long as consumed source goes through it. Closing a tag does not touch
 * the text after it; it leaves a flag that the next turn of run() applies. A fault throws at once,
 * so a caller gets the full list or none.
 */
#include "platform/jinja/jinja_lexer.h"

#include <algorithm>
#include <cstring>

#include "platform/jinja/jinja.h"
#include "platform/unicode/unicode.h"

namespace corlith::jinja {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Names are ASCII only, so a non-ASCII byte in a block or variable tag is an error unless it sits
// in a string literal.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Good for one run, since run() moves the tokens out and leaves pos_ at the end. src_ is only a
// view, so the source must outlive the Lexer; the tokens own copies of their text.
class Lexer {
 public:
  Lexer(std::string_view src, const LexOptions& o) : src_(src), opt_(o) {}

  std::vector<Token> run() {
    while (true) {
      size_t start = findTagStart(pos_);
      std::string text(src_.substr(pos_, (start == npos ? src_.size() : start) - pos_));
      // Taken before advanceTo(start) moves line_ past this text.
      int textLine = line_;
      // The previous tag's flags are spent on this stretch even when it is empty: in "{% a -%}{% b
      // %} x" the strip goes to the empty text between the tags and the space before x stays.
      applyLeadingControl(text);
      if (start == npos) {
        emitText(std::move(text), textLine);
        break;
      }
      char kind = src_[start + 1];
      // findTagStart guarantees a second character but not a third.
      char marker = start + 2 < src_.size() ? src_[start + 2] : '\0';
      if (marker == '-') {
        rstripAll(text);
      } else if (kind != '{' && marker != '+' && opt_.lstripBlocks) {
        // Only block and comment tags drop their indentation; spaces before "{{" stay unless it
        // carries a "-".
        lstripLine(text, start);
      }
      emitText(std::move(text), textLine);
      advanceTo(start);
      size_t bodyStart = start + 2 + ((marker == '-' || marker == '+') ? 1 : 0);
      if (kind == '#') {
        lexComment(bodyStart);
      } else if (kind == '%' && lexRaw(bodyStart)) {
        // handled
      } else {
        lexTag(kind, bodyStart);
      }
    }
    // Counts the newlines of the trailing text, so the end token carries the last line.
    advanceTo(src_.size());
    tokens_.push_back({TokenKind::end, "", line_});
    return std::move(tokens_);
  }

 private:
  static constexpr size_t npos = std::string_view::npos;

  // A brace not followed by "{", "%" or "#" is ordinary text: in "a{b{{c" the result is 3, not 1.
  size_t findTagStart(size_t from) const {
    for (size_t i = src_.find('{', from); i != npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
        return i;
    }
    return npos;
  }

  // Moves forward only: a smaller p would set pos_ back without uncounting lines, and they would
  // be counted twice. p may pass the end of the source.
  void advanceTo(size_t p) {
    for (size_t i = pos_; i < p && i < src_.size(); ++i)
      if (src_[i] == '\n') ++line_;
    pos_ = p;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw TemplateError::syntax(what, line_);
  }

  // A "-" strip outranks trim_blocks. Trimming takes at most one line break, "\r\n" counting as
  // one, so "\n\nx" keeps its second newline.
  void applyLeadingControl(std::string& text) {
    if (stripNext_) {
      size_t i = 0;
      while (i < text.size() && isSpace(text[i])) ++i;
      text.erase(0, i);
    } else if (trimNewline_) {
      if (text.rfind("\r\n", 0) == 0)
        text.erase(0, 2);
      else if (!text.empty() && (text[0] == '\n' || text[0] == '\r'))
        text.erase(0, 1);
    }
    stripNext_ = trimNewline_ = false;
  }

  static void rstripAll(std::string& text) {
    size_t n = text.size();
    while (n > 0 && isSpace(text[n - 1])) --n;
    text.resize(n);
  }

  // Removes the spaces and tabs before a block tag when nothing else precedes it on its line.
  void lstripLine(std::string& text, size_t tagStart) const {
    // Measured in the source, because text may already have lost characters to the previous tag.
    size_t lineStart = tagStart;
    while (lineStart > 0 && (src_[lineStart - 1] == ' ' || src_[lineStart - 1] == '\t'))
      --lineStart;
    bool atLineStart = lineStart == 0 || src_[lineStart - 1] == '\n' || src_[lineStart - 1] == '\r';
    if (!atLineStart || lineStart < pos_) return;
    size_t n = tagStart - lineStart;
    // In "-%}\n  {%" the text is already empty while n is 2; the size check keeps the subtraction
    // from wrapping.
    if (n <= text.size()) text.resize(text.size() - n);
  }

  void emitText(std::string text, int line) {
    if (!text.empty()) tokens_.push_back({TokenKind::text, std::move(text), line});
  }

  // After a closing delimiter at `closeAt` (the position of "%}" / "#}" / "}}"); `dash` and
  // `plus` are the markers before it.
  void closeTag(size_t closeAt, char marker, bool isBlock) {
    if (marker == '-')
      stripNext_ = true;
    else if (isBlock && marker != '+' && opt_.trimBlocks)
      trimNewline_ = true;
    advanceTo(closeAt + 2);
  }

  void lexComment(size_t bodyStart) {
    size_t end = src_.find("#}", bodyStart);
    if (end == npos) fail("Missing end of comment tag");
    // The position test keeps one dash from counting twice: in "{#-#}" it is the opening marker,
    // which bodyStart has already passed.
    char marker = end > bodyStart && src_[end - 1] == '-' ? '-' : '\0';
    closeTag(end, marker, true);
  }

  // Matches `name` with optional whitespace and the "-"/"+" markers then "%}" at p; returns the
  // position after "%}" or npos, and the marker before "%}".
  size_t matchTagBody(size_t p, const char* name, char& endMarker) const {
    while (p < src_.size() && isSpace(src_[p])) ++p;
    size_t n = std::strlen(name);
    // compare() clips to the characters left, so a short remainder is a plain mismatch.
    if (src_.compare(p, n, name) != 0) return npos;
    p += n;
    // Demands the end of the word, so "rawhide" is not taken for "raw".
    if (p < src_.size() && (isNameStart(src_[p]) || isDigit(src_[p]))) return npos;
    while (p < src_.size() && isSpace(src_[p])) ++p;
    endMarker = '\0';
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) endMarker = src_[p++];
    if (src_.compare(p, 2, "%}") != 0) return npos;
    // This is where "%}" starts, not where it ends: lexRaw adds 2 to reach the content, and
    // closeTag adds 2 by itself.
    return p;
  }

  // Returns false before consuming or emitting anything when the tag is not a raw one, so run()
  // can pass the same bodyStart to lexTag.
  bool lexRaw(size_t bodyStart) {
    char beginMarker;
    size_t close = matchTagBody(bodyStart, "raw", beginMarker);
    if (close == npos) return false;
    int rawLine = line_;
    size_t contentStart = close + 2;
    size_t search = contentStart;
    while (true) {
      size_t tag = src_.find("{%", search);
      if (tag == npos) {
        line_ = rawLine;
        fail("Missing end of raw directive");
      }
      size_t p = tag + 2;
      char innerMarker = '\0';
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) innerMarker = src_[p++];
      char endMarker;
      size_t endClose = matchTagBody(p, "endraw", endMarker);
      if (endClose == npos) {
        // Any other "{%" is content, so the search resumes just behind it.
        search = tag + 2;
        continue;
      }
      std::string content(src_.substr(contentStart, tag - contentStart));
      if (beginMarker == '-') {
        size_t i = 0;
        while (i < content.size() && isSpace(content[i])) ++i;
        content.erase(0, i);
      }
      if (innerMarker == '-') {
        rstripAll(content);
      } else if (innerMarker != '+' && opt_.lstripBlocks) {
        size_t lineStart = tag;
        while (lineStart > contentStart &&
               (src_[lineStart - 1] == ' ' || src_[lineStart - 1] == '\t'))
          --lineStart;
        // The begin marker's strip may have taken these spaces already (all-blank content).
        if (lineStart == contentStart || src_[lineStart - 1] == '\n')
          content.resize(content.size() - std::min(content.size(), tag - lineStart));
      }
      emitText(std::move(content), rawLine);
      // pos_ still stands at the opening tag, so this call counts the lines of the whole raw
      // block.
      closeTag(endClose, endMarker, true);
      return true;
    }
  }

  void lexTag(char kind, size_t bodyStart) {
    bool isBlock = kind == '%';
    tokens_.push_back({isBlock ? TokenKind::blockBegin : TokenKind::variableBegin, "", line_});
    advanceTo(bodyStart);
    const char closeChar = isBlock ? '%' : '}';
    // Counts open brackets. The closing delimiter is recognised only at 0, so in "{{ {'a': {'b':
    // 1}} }}" the first "}}" closes the two dicts and the second ends the tag.
    int depth = 0;
    // p runs ahead of pos_; countLines at the top of each turn catches up, so line_ is right
    // before a token is pushed.
    size_t p = pos_;
    auto countLines = [&](size_t to) { advanceTo(to); };
    while (true) {
      while (p < src_.size() && isSpace(src_[p])) ++p;
      countLines(p);
      if (p >= src_.size())
        fail(isBlock ? "Unexpected end of template, expected '%}'"
                     : "Unexpected end of template, expected '}}'");
      char c = src_[p];
      // The closing delimiter, with an optional marker before it.
      if (depth == 0) {
        size_t q = p;
        char marker = '\0';
        if ((c == '-' || c == '+') && q + 1 < src_.size()) {
          marker = c;
          ++q;
        }
        if (q + 1 < src_.size() && src_[q] == closeChar && src_[q + 1] == '}') {
          if (marker == '+' && !isBlock) marker = '\0';
          tokens_.push_back({isBlock ? TokenKind::blockEnd : TokenKind::variableEnd, "", line_});
          closeTag(q, marker, isBlock);
          return;
        }
      }
      if (isNameStart(c)) {
        size_t q = p;
        while (q < src_.size() && (isNameStart(src_[q]) || isDigit(src_[q]))) ++q;
        tokens_.push_back({TokenKind::name, std::string(src_.substr(p, q - p)), line_});
        p = q;
      } else if (isDigit(c)) {
        p = lexNumber(p);
      } else if (c == '\'' || c == '"') {
        p = lexString(p);
      } else {
        // Tried before the single characters, so "//" becomes one operator rather than two.
        static const char* twoChar[] = {"//", "**", "==", "!=", ">=", "<="};
        std::string op;
        for (const char* t : twoChar)
          if (src_.compare(p, 2, t) == 0) op = t;
        if (op.empty()) {
          if (!std::strchr("+-*/%~<>=()[]{}.,:|!", c))
            fail(std::string("unexpected char '") + c + "'");
          op = std::string(1, c);
          if (c == '!') fail("unexpected char '!'");
        }
        if (op == "(" || op == "[" || op == "{") ++depth;
        // An unmatched closer must not push depth below 0, where the closing delimiter would no
        // longer be recognised.
        if ((op == ")" || op == "]" || op == "}") && depth > 0) --depth;
        tokens_.push_back({TokenKind::op, op, line_});
        p += op.size();
      }
    }
  }

  // Underscores count only before a digit and are dropped from the token: "1_000" becomes "1000".
  size_t lexNumber(size_t p) {
    size_t q = p;
    auto digits = [&] {
      while (q < src_.size() &&
             (isDigit(src_[q]) || (src_[q] == '_' && q + 1 < src_.size() && isDigit(src_[q + 1]))))
        ++q;
    };
    digits();
    bool isFloat = false;
    // A dot starts a fraction only before a digit ("x.0" attribute access is lexed elsewhere).
    if (q + 1 < src_.size() && src_[q] == '.' && isDigit(src_[q + 1])) {
      isFloat = true;
      ++q;
      digits();
    }
    if (q < src_.size() && (src_[q] == 'e' || src_[q] == 'E')) {
      size_t r = q + 1;
      if (r < src_.size() && (src_[r] == '+' || src_[r] == '-')) ++r;
      // An "e" without digits behind it is left for the next token: "1e-3" is one floating token,
      // while "2em" gives the integer 2 and the name em.
      if (r < src_.size() && isDigit(src_[r])) {
        isFloat = true;
        q = r;
        digits();
      }
    }
    std::string text;
    for (size_t i = p; i < q; ++i)
      if (src_[i] != '_') text += src_[i];
    tokens_.push_back({isFloat ? TokenKind::floating : TokenKind::integer, text, line_});
    return q;
  }

  static int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Scans ahead with q and calls advanceTo only after the closing quote, so a failure reports the
  // line where the literal opens.
  size_t lexString(size_t p) {
    char quote = src_[p];
    int startLine = line_;
    std::string out;
    size_t q = p + 1;
    while (true) {
      if (q >= src_.size()) fail("unexpected end of string");
      char c = src_[q];
      if (c == quote) break;
      if (c == '\\' && q + 1 < src_.size()) {
        char e = src_[q + 1];
        q += 2;
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case '0':
            out += '\0';
            break;
          case 'a':
            out += '\a';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'v':
            out += '\v';
            break;
          case '\\':
            out += '\\';
            break;
          case '\'':
            out += '\'';
            break;
          case '"':
            out += '"';
            break;
          // A backslash at the end of a line joins the lines, adding nothing to the value.
          case '\n':
            break;
          case 'x':
          case 'u':
          case 'U': {
            int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            char32_t cp = 0;
            for (int i = 0; i < n; ++i) {
              int h = q < src_.size() ? hexValue(src_[q]) : -1;
              if (h < 0) fail("truncated \\" + std::string(1, e) + " escape");
              // Shifts in one hex digit: "\x41" gives 4 * 16 + 1 = 65, which is "A".
              cp = cp * 16 + static_cast<char32_t>(h);
              ++q;
            }
            unicode::appendUtf8(out, cp);
            break;
          }
          default:
            // An unknown escape keeps its backslash, so "\d" stays two characters.
            out += '\\';
            out += e;
        }
        continue;
      }
      out += c;
      ++q;
    }
    tokens_.push_back({TokenKind::string, std::move(out), startLine});
    advanceTo(q + 1);
    return q + 1;
  }

  std::string_view src_;
  LexOptions opt_;
  size_t pos_ = 0;
  int line_ = 1;
  bool stripNext_ = false;
  bool trimNewline_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source, const LexOptions& options) {
  return Lexer(source, options).run();
}

}  // namespace corlith::jinja
