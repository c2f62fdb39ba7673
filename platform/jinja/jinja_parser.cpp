/*
 * Turns a token vector into a tree of Stmt and Expr nodes by recursive descent. parseBody gathers
 * statements up to a stop tag, and parseStatement handles one tag, calling parseBody again for the
 * bodies inside it. Expressions descend from parseExpression through or, and, not, comparison,
 * arithmetic and sign levels to parsePrimary, and the deeper a level sits, the tighter it binds.
 * The methods share one cursor, pos_, so each must be entered with the cursor on the token it
 * expects first. Errors leave as exceptions, so a caller gets a whole tree or none.
 */
#include "platform/jinja/jinja_parser.h"

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "platform/jinja/jinja.h"
#include "platform/jinja/jinja_interpreter.h"

namespace corlith::jinja {
namespace {

// Holds the token vector by reference, so the vector must outlive the parser. It must also hold at
// least one token, because peek() falls back on the last one and next() computes size() - 1.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, size_t maxNesting)
      : t_(tokens), maxNesting_(maxNesting) {}

  // With no stop names parseBody returns only at the end token. A stray closing tag such as
  // "endif" therefore reaches parseStatement and is reported there as an unknown tag.
  Body parseAll() {
    Body body = parseBody({});
    if (peek().kind != TokenKind::end) fail("unexpected '" + peek().value + "'");
    return body;
  }

 private:
  // Counts nesting on the way down; deeper than the limit is a syntax error.
  struct Nest {
    Parser& p;
    // Levels are live Nest objects, not template blocks: "{{ 1 }}" already uses three (body,
    // expression, unary), and each pair of parentheses adds two more. When the constructor throws,
    // the destructor does not run and depth_ stays raised, which has no effect since the exception
    // ends the parse.
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.depth_ > p.maxNesting_)
        throw TemplateError::syntax(
            "template nested too deeply (more than " + std::to_string(p.maxNesting_) + " levels)",
            p.peek().line);
    }
    ~Nest() { --p.depth_; }
  };

  // Looking past the end yields the last token, so lookahead such as isOp("=", 1) needs no bounds
  // check.
  const Token& peek(size_t ahead = 0) const {
    size_t i = pos_ + ahead;
    return i < t_.size() ? t_[i] : t_.back();
  }
  // The cursor stops on the last token, so calling this again at the end returns the same token.
  // The reference points into t_, which is why callers can go on using a token after advancing.
  const Token& next() {
    const Token& tok = peek();
    if (pos_ < t_.size() - 1) ++pos_;
    return tok;
  }
  // The line comes from the token under the cursor, so whether a caller advances before failing
  // decides which line is reported.
  [[noreturn]] void fail(const std::string& what) const {
    throw TemplateError::syntax(what, peek().line);
  }

  bool isOp(const char* op, size_t ahead = 0) const {
    const Token& tok = peek(ahead);
    return tok.kind == TokenKind::op && tok.value == op;
  }
  bool isName(const char* name, size_t ahead = 0) const {
    const Token& tok = peek(ahead);
    return tok.kind == TokenKind::name && tok.value == name;
  }
  void expectOp(const char* op) {
    if (!isOp(op)) fail(std::string("expected '") + op + "', got " + describe(peek()));
    next();
  }
  void expectBlockEnd() {
    if (peek().kind != TokenKind::blockEnd)
      fail("expected end of statement block, got " + describe(peek()));
    next();
  }
  std::string expectName() {
    if (peek().kind != TokenKind::name) fail("expected a name, got " + describe(peek()));
    return next().value;
  }
  // Strings are named by kind only, which keeps their contents out of error messages.
  static std::string describe(const Token& tok) {
    switch (tok.kind) {
      case TokenKind::end:
        return "end of template";
      case TokenKind::blockEnd:
        return "'%}'";
      case TokenKind::variableEnd:
        return "'}}'";
      case TokenKind::string:
        return "a string";
      default:
        return "'" + tok.value + "'";
    }
  }

  // Statements until a block tag whose name is in `stops` (left unconsumed after "{%").
  Body parseBody(std::initializer_list<const char*> stops) {
    Nest nest(*this);
    Body body;
    while (true) {
      const Token& tok = peek();
      if (tok.kind == TokenKind::end) {
        // The message names the last stop in the list, so callers put the closing tag last:
        // {"elif", "else", "endif"} reports 'endif'.
        if (stops.size() != 0)
          fail(std::string("unexpected end of template, expected '") + *(stops.end() - 1) + "'");
        return body;
      }
      if (tok.kind == TokenKind::text) {
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Kind::text;
        s->line = tok.line;
        s->text = tok.value;
        next();
        body.push_back(std::move(s));
      } else if (tok.kind == TokenKind::variableBegin) {
        next();
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Kind::output;
        s->line = tok.line;
        s->expr = parseTupleOrExpr();
        if (peek().kind != TokenKind::variableEnd) fail("expected '}}', got " + describe(peek()));
        next();
        body.push_back(std::move(s));
      } else if (tok.kind == TokenKind::blockBegin) {
        // The name is read by lookahead so that, on a stop tag, both "{%" and the name are still
        // there for enterTag().
        const Token& nameTok = peek(1);
        if (nameTok.kind != TokenKind::name) {
          // Advances first so that the error carries the line of the token after "{%".
          next();
          fail("expected a statement name");
        }
        for (const char* stop : stops)
          if (nameTok.value == stop) return body;
        next();
        body.push_back(parseStatement());
      } else {
        fail("unexpected " + describe(tok));
      }
    }
  }

  // After a stop tag was seen: consumes "{%" and the name.
  std::string enterTag() {
    // Stops before the end of the tag because "elif" still has a condition to parse; the caller
    // checks the block end itself.
    next();
    return next().value;
  }

  // Entered with "{%" consumed and the cursor on the tag name. Tags with a body share one
  // sequence: arguments, block end, parseBody with the closing name last, enterTag, block end.
  // Leaving out the last two would hand the closing tag to the enclosing body.
  StmtPtr parseStatement() {
    const Token& nameTok = next();
    const std::string& name = nameTok.value;
    auto s = std::make_unique<Stmt>();
    s->line = nameTok.line;
    if (name == "if") {
      // conditions[i] belongs to bodies[i]; one extra body at the end is the else branch. An
      // if/elif/else chain thus has two conditions and three bodies.
      s->kind = Stmt::Kind::ifChain;
      s->conditions.push_back(parseTupleOrExpr());
      expectBlockEnd();
      while (true) {
        s->bodies.push_back(parseBody({"elif", "else", "endif"}));
        std::string tag = enterTag();
        if (tag == "elif") {
          s->conditions.push_back(parseTupleOrExpr());
          expectBlockEnd();
        } else if (tag == "else") {
          expectBlockEnd();
          // Only "endif" stops this body, so an "elif" or a second "else" after the else branch
          // fails as an unknown tag.
          s->bodies.push_back(parseBody({"endif"}));
          enterTag();
          expectBlockEnd();
          break;
        } else {
          expectBlockEnd();
          break;
        }
      }
    } else if (name == "for") {
      s->kind = Stmt::Kind::forLoop;
      s->targets.push_back(expectName());
      while (isOp(",")) {
        next();
        // Allows a trailing comma: "for x, in rows" gives the same single target as "for x in
        // rows".
        if (isName("in")) break;
        s->targets.push_back(expectName());
      }
      if (!isName("in")) fail("expected 'in', got " + describe(peek()));
      next();
      // Parsed without the conditional form, so in "for x in xs if x" the "if" is left for the
      // loop filter below. A full expression would take it as "xs if x".
      s->expr = parseTupleOrExpr(/*noCondition=*/true);
      if (isName("if")) {
        next();
        s->condition = parseExpression();
      }
      if (isName("recursive")) {
        next();
        s->recursive = true;
      }
      expectBlockEnd();
      // Raised for the loop body only. The else body is parsed after the decrement, so a "break"
      // there needs an outer loop.
      ++loopDepth_;
      s->bodies.push_back(parseBody({"else", "endfor"}));
      --loopDepth_;
      if (enterTag() == "else") {
        expectBlockEnd();
        s->bodies.push_back(parseBody({"endfor"}));
        enterTag();
      }
      expectBlockEnd();
    } else if (name == "set") {
      std::string first = expectName();
      // The token after the first name picks the form: "." assigns to an attribute, "=" or ","
      // assigns to one or more names, and anything else opens a block whose content is captured up
      // to "endset".
      if (isOp(".")) {
        next();
        s->kind = Stmt::Kind::set;
        s->targets.push_back(first);
        s->attribute = expectName();
        expectOp("=");
        s->expr = parseTupleOrExpr();
        expectBlockEnd();
      } else if (isOp("=") || isOp(",")) {
        s->kind = Stmt::Kind::set;
        s->targets.push_back(first);
        while (isOp(",")) {
          next();
          s->targets.push_back(expectName());
        }
        expectOp("=");
        s->expr = parseTupleOrExpr();
        expectBlockEnd();
      } else {
        s->kind = Stmt::Kind::setBlock;
        s->targets.push_back(first);
        // expr stays null when the block has no filter.
        if (isOp("|")) s->expr = parseFilterChain();
        expectBlockEnd();
        s->bodies.push_back(parseBody({"endset"}));
        enterTag();
        expectBlockEnd();
      }
    } else if (name == "macro") {
      s->kind = Stmt::Kind::macro;
      s->text = expectName();
      s->params = parseParams();
      expectBlockEnd();
      int outerLoops = loopDepth_;
      loopDepth_ = 0;  // a macro body is not inside the loop it is defined in
      s->bodies.push_back(parseBody({"endmacro"}));
      // Put back so that a "break" after "endmacro", still within the surrounding loop, is
      // accepted again.
      loopDepth_ = outerLoops;
      enterTag();
      // A name after "endmacro" is skipped without being compared with the macro's name.
      if (peek().kind == TokenKind::name) next();
      expectBlockEnd();
    } else if (name == "call") {
      s->kind = Stmt::Kind::callBlock;
      // Parentheses directly after "call" hold the block's own parameters: in "call(u) f(x)", u is
      // a parameter and x an argument of f.
      if (isOp("(")) s->params = parseParams();
      s->expr = parseExpression();
      // The outermost node must be the call itself, so "call f()|upper" is rejected because its
      // root is a filter.
      if (s->expr->kind != Expr::Kind::call) fail("expected a call after 'call'");
      expectBlockEnd();
      s->bodies.push_back(parseBody({"endcall"}));
      enterTag();
      expectBlockEnd();
    } else if (name == "filter") {
      s->kind = Stmt::Kind::filterBlock;
      s->expr = parseFilterChain(/*leadingBar=*/false);
      expectBlockEnd();
      s->bodies.push_back(parseBody({"endfilter"}));
      enterTag();
      expectBlockEnd();
    } else if (name == "with") {
      s->kind = Stmt::Kind::withBlock;
      // targets and conditions run in parallel, conditions holding the values: "with a = 1, b = 2"
      // gives targets a, b and values 1, 2. An empty list is accepted.
      while (peek().kind != TokenKind::blockEnd) {
        if (!s->targets.empty()) expectOp(",");
        s->targets.push_back(expectName());
        expectOp("=");
        s->conditions.push_back(parseExpression());
      }
      expectBlockEnd();
      s->bodies.push_back(parseBody({"endwith"}));
      enterTag();
      expectBlockEnd();
    } else if (name == "generation") {
      s->kind = Stmt::Kind::scope;
      expectBlockEnd();
      s->bodies.push_back(parseBody({"endgeneration"}));
      enterTag();
      expectBlockEnd();
    } else if (name == "break" || name == "continue") {
      // loopDepth_ is zero at the top level and directly inside a macro, even if the macro is
      // defined within a loop.
      if (loopDepth_ == 0) fail("'" + name + "' outside of a loop");
      s->kind = name == "break" ? Stmt::Kind::breakLoop : Stmt::Kind::continueLoop;
      expectBlockEnd();
    } else if (name == "include" || name == "import" || name == "from" || name == "extends" ||
               name == "block") {
      fail("'" + name + "' is not available: templates cannot load other templates");
    } else {
      fail("Encountered unknown tag '" + name + "'.");
    }
    return s;
  }

  // Accepts "()" and a trailing comma, which is why ")" is tested again after each comma. A
  // parameter without "=" keeps its defaultValue unset.
  std::vector<MacroParam> parseParams() {
    std::vector<MacroParam> params;
    expectOp("(");
    while (!isOp(")")) {
      if (!params.empty()) expectOp(",");
      if (isOp(")")) break;
      MacroParam p;
      p.name = expectName();
      if (isOp("=")) {
        next();
        p.defaultValue = parseExpression();
      }
      params.push_back(std::move(p));
    }
    next();
    return params;
  }

  // "| f(args) | g" with a null innermost input (filter blocks and set blocks).
  ExprPtr parseFilterChain(bool leadingBar = true) {
    ExprPtr node;
    bool first = true;
    // The first round may start without a bar, as in "filter upper | trim"; later rounds need one.
    // Each filter wraps the one before, so that example yields trim(upper(null)) and the last
    // filter is the root.
    while (first ? (!leadingBar || isOp("|")) : isOp("|")) {
      if (!first || leadingBar) next();
      first = false;
      node = parseFilter(std::move(node));
    }
    return node;
  }

  ExprPtr make(Expr::Kind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // An expression, or several separated by commas as a tuple.
  ExprPtr parseTupleOrExpr(bool noCondition = false) {
    int line = peek().line;
    ExprPtr first = noCondition ? parseOr() : parseExpression();
    if (!isOp(",")) return first;
    auto tuple = make(Expr::Kind::tuple, line);
    tuple->items.push_back(std::move(first));
    while (isOp(",")) {
      next();
      // A comma may be the last thing before the end of the tag or before "=", so no further item
      // is demanded there.
      if (peek().kind == TokenKind::blockEnd || peek().kind == TokenKind::variableEnd || isOp("="))
        break;
      tuple->items.push_back(noCondition ? parseOr() : parseExpression());
    }
    return tuple;
  }

  // For "v if c else w" the node holds c in a, v in b and w in c; the last stays null without an
  // "else". The else part recurses, so "1 if p else 2 if q else 3" puts the second condition
  // inside the first one's else.
  ExprPtr parseExpression() {
    Nest nest(*this);
    int line = peek().line;
    ExprPtr expr = parseOr();
    while (isName("if")) {
      next();
      auto cond = make(Expr::Kind::condition, line);
      cond->a = parseOr();
      cond->b = std::move(expr);
      if (isName("else")) {
        next();
        cond->c = parseExpression();
      }
      expr = std::move(cond);
    }
    return expr;
  }

  // Groups to the left: "a or b or c" becomes (a or b) or c. The operands come from parseAnd, so
  // "and" binds tighter.
  ExprPtr parseOr() {
    ExprPtr left = parseAnd();
    while (isName("or")) {
      int line = next().line;
      auto e = make(Expr::Kind::logical, line);
      e->name = "or";
      e->a = std::move(left);
      e->b = parseAnd();
      left = std::move(e);
    }
    return left;
  }

  ExprPtr parseAnd() {
    ExprPtr left = parseNot();
    while (isName("and")) {
      int line = next().line;
      auto e = make(Expr::Kind::logical, line);
      e->name = "and";
      e->a = std::move(left);
      e->b = parseNot();
      left = std::move(e);
    }
    return left;
  }

  // The operand includes a comparison, so "not a == b" means not (a == b). This method calls
  // itself directly, hence its own Nest: a long run of "not" would otherwise recurse uncounted.
  ExprPtr parseNot() {
    if (isName("not")) {
      Nest nest(*this);
      int line = next().line;
      auto e = make(Expr::Kind::unary, line);
      e->name = "not";
      e->a = parseNot();
      return e;
    }
    return parseCompare();
  }

  // A chain becomes one node rather than nested ones: "1 < x < 5" has items 1, x, 5 and ops "<",
  // "<". items is always one longer than ops.
  ExprPtr parseCompare() {
    int line = peek().line;
    ExprPtr first = parseMath1();
    ExprPtr cmp;
    while (true) {
      std::string op;
      const Token& tok = peek();
      if (tok.kind == TokenKind::op &&
          (tok.value == "==" || tok.value == "!=" || tok.value == "<" || tok.value == ">" ||
           tok.value == "<=" || tok.value == ">=")) {
        op = tok.value;
        next();
      } else if (isName("in")) {
        op = "in";
        next();
      } else if (isName("not") && isName("in", 1)) {
        op = "not in";
        next();
        next();
      } else {
        break;
      }
      // The node is created at the first operator, so an operand without a comparison is returned
      // as it is.
      if (!cmp) {
        cmp = make(Expr::Kind::compare, line);
        cmp->items.push_back(std::move(first));
      }
      cmp->ops.push_back(op);
      cmp->items.push_back(parseMath1());
    }
    return cmp ? std::move(cmp) : std::move(first);
  }

  ExprPtr binary(const std::string& op, ExprPtr left, ExprPtr right, int line) {
    auto e = make(Expr::Kind::binary, line);
    e->name = op;
    e->a = std::move(left);
    e->b = std::move(right);
    return e;
  }

  // Left-associative: "10 - 3 - 2" becomes (10 - 3) - 2. Operands come from parseConcat, so "~"
  // binds tighter than "+": "1 + 2 ~ 3" is 1 + (2 ~ 3).
  ExprPtr parseMath1() {
    ExprPtr left = parseConcat();
    while (isOp("+") || isOp("-")) {
      const Token& tok = next();
      std::string op = tok.value;
      // left is moved into a by-value parameter and the operand parser never touches it, so the
      // order in which the arguments are evaluated does not matter.
      left = binary(op, std::move(left), parseConcat(), tok.line);
    }
    return left;
  }

  ExprPtr parseConcat() {
    ExprPtr left = parseMath2();
    while (isOp("~")) {
      int line = next().line;
      left = binary("~", std::move(left), parseMath2(), line);
    }
    return left;
  }

  // These four share one level and group to the left, so "7 // 2 * 2" is (7 // 2) * 2.
  ExprPtr parseMath2() {
    ExprPtr left = parsePow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
      const Token& tok = next();
      std::string op = tok.value;
      left = binary(op, std::move(left), parsePow(), tok.line);
    }
    return left;
  }

  // Builds to the left as well: "2 ** 3 ** 2" becomes (2 ** 3) ** 2. A sign is taken by parseUnary
  // first, so "-2 ** 2" is (-2) ** 2.
  ExprPtr parsePow() {
    ExprPtr left = parseUnary(true);
    while (isOp("**")) {
      int line = next().line;
      left = binary("**", std::move(left), parseUnary(true), line);
    }
    return left;
  }

  // The operand of a sign is parsed with withFilter off, so in "-x|abs" the filter receives -x.
  // Attributes and calls are still taken by the inner call: "-x.y" negates x.y. Filters belong to
  // a single operand, so "a + b|f" filters b alone.
  ExprPtr parseUnary(bool withFilter) {
    Nest nest(*this);
    ExprPtr node;
    if (isOp("-") || isOp("+")) {
      const Token& tok = next();
      auto e = make(Expr::Kind::unary, tok.line);
      e->name = tok.value;
      e->a = parseUnary(false);
      node = std::move(e);
    } else {
      node = parsePrimary();
    }
    node = parsePostfix(std::move(node));
    if (withFilter) node = parseFilterAndTests(std::move(node));
    return node;
  }

  ExprPtr parsePrimary() {
    const Token& tok = peek();
    int line = tok.line;
    switch (tok.kind) {
      case TokenKind::name: {
        next();
        const std::string& n = tok.value;
        // Starts out as a literal and is turned into a name node if the word is not one of the
        // constants.
        auto e = make(Expr::Kind::literal, line);
        if (n == "true" || n == "True")
          e->value = Value(true);
        else if (n == "false" || n == "False")
          e->value = Value(false);
        else if (n == "none" || n == "None")
          e->value = Value::none();
        else {
          e->kind = Expr::Kind::name;
          e->name = n;
        }
        return e;
      }
      case TokenKind::string: {
        // Neighbouring string tokens are joined, so 'a' 'b' is the single literal 'ab'.
        std::string s;
        while (peek().kind == TokenKind::string) s += next().value;
        auto e = make(Expr::Kind::literal, line);
        e->value = Value(std::move(s));
        return e;
      }
      case TokenKind::integer: {
        next();
        auto e = make(Expr::Kind::literal, line);
        // strtoll reports overflow only through errno, which must be cleared first or an old
        // ERANGE would reject a good number. A minus was already consumed by parseUnary, so the
        // digits 9223372036854775808 fail even after one.
        errno = 0;
        long long v = std::strtoll(tok.value.c_str(), nullptr, 10);
        if (errno == ERANGE) fail("integer literal out of range");
        e->value = Value(static_cast<int64_t>(v));
        return e;
      }
      case TokenKind::floating: {
        next();
        auto e = make(Expr::Kind::literal, line);
        e->value = Value(std::strtod(tok.value.c_str(), nullptr));
        return e;
      }
      case TokenKind::op:
        if (tok.value == "(") {
          next();
          // "()" is an empty tuple, "(x)" is x itself, and "(x,)" is a tuple of one; the comma
          // makes the tuple.
          if (isOp(")")) {
            next();
            return make(Expr::Kind::tuple, line);
          }
          ExprPtr first = parseExpression();
          if (isOp(")")) {
            next();
            // No trace of the parentheses is kept except the shape of the tree: "(1 < 2) < 3"
            // nests one comparison in another instead of forming a chain.
            return first;
          }
          auto tuple = make(Expr::Kind::tuple, line);
          tuple->items.push_back(std::move(first));
          while (isOp(",")) {
            next();
            if (isOp(")")) break;
            tuple->items.push_back(parseExpression());
          }
          expectOp(")");
          return tuple;
        }
        if (tok.value == "[") {
          next();
          auto list = make(Expr::Kind::list, line);
          while (!isOp("]")) {
            if (!list->items.empty()) expectOp(",");
            // Allows a trailing comma: "[1, 2,]" has two items.
            if (isOp("]")) break;
            list->items.push_back(parseExpression());
          }
          next();
          return list;
        }
        if (tok.value == "{") {
          next();
          // Keys and values alternate in items: {"a": 1, "b": 2} gives four entries, so the count
          // is always even.
          auto dict = make(Expr::Kind::dict, line);
          while (!isOp("}")) {
            if (!dict->items.empty()) expectOp(",");
            if (isOp("}")) break;
            dict->items.push_back(parseExpression());
            expectOp(":");
            dict->items.push_back(parseExpression());
          }
          next();
          return dict;
        }
        break;
      default:
        break;
    }
    fail("unexpected " + describe(tok));
  }

  // Applies suffixes from left to right, each wrapping the node so far: "a.b[0](x)" is a call on
  // an item of an attribute of a.
  ExprPtr parsePostfix(ExprPtr node) {
    while (true) {
      if (isOp(".")) {
        int line = next().line;
        const Token& tok = peek();
        if (tok.kind == TokenKind::name) {
          auto e = make(Expr::Kind::getAttr, line);
          e->name = next().value;
          e->a = std::move(node);
          node = std::move(e);
        } else if (tok.kind == TokenKind::integer) {
          // "row.0" builds the same kind of node as "row[0]".
          auto e = make(Expr::Kind::getItem, line);
          auto idx = make(Expr::Kind::literal, line);
          idx->value = Value(static_cast<int64_t>(std::strtoll(next().value.c_str(), nullptr, 10)));
          e->a = std::move(node);
          e->b = std::move(idx);
          node = std::move(e);
        } else {
          fail("expected an attribute name after '.'");
        }
      } else if (isOp("[")) {
        int line = next().line;
        node = parseSubscript(std::move(node), line);
      } else if (isOp("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Entered after "[" is consumed. parts holds start, stop and step: "x[1:5]" fills 1, 5, null and
  // "x[::2]" fills null, null, 2. The loop cannot run on past the template's end, because
  // parseExpression fails on the end token.
  ExprPtr parseSubscript(ExprPtr node, int line) {
    ExprPtr parts[3];
    int part = 0;
    bool isSlice = false;
    while (!isOp("]")) {
      if (isOp(":")) {
        next();
        isSlice = true;
        // Checked right after the increment, so part never exceeds 2 when parts is indexed.
        if (++part > 2) fail("too many ':' in a slice");
        continue;
      }
      // A filled slot means two expressions followed each other without a colon, as in "x[1 2]".
      if (parts[part]) fail("expected ']' or ':'");
      parts[part] = parseExpression();
      if (!isSlice && isOp(",")) fail("tuple subscripts are not supported");
    }
    next();
    if (!isSlice) {
      if (!parts[0]) fail("expected a subscript");
      auto e = make(Expr::Kind::getItem, line);
      e->a = std::move(node);
      e->b = std::move(parts[0]);
      return e;
    }
    auto e = make(Expr::Kind::slice, line);
    e->a = std::move(node);
    // A slice always carries three items, and omitted bounds are null, so readers of the tree must
    // test each one.
    for (auto& p : parts) e->items.push_back(std::move(p));
    return e;
  }

  // Shared by calls, filters and tests: positional arguments go to items, named ones to kwargs.
  void parseArgs(Expr& call) {
    expectOp("(");
    bool first = true;
    while (!isOp(")")) {
      if (!first) expectOp(",");
      first = false;
      if (isOp(")")) break;
      // Two tokens are needed to tell "f(a=1)" from "f(a)". A comparison such as "f(a == 1)" stays
      // positional, since "==" is a different operator value.
      if (peek().kind == TokenKind::name && isOp("=", 1)) {
        std::string key = next().value;
        next();
        call.kwargs.emplace_back(std::move(key), parseExpression());
      } else {
        if (!call.kwargs.empty()) fail("positional argument after a keyword argument");
        call.items.push_back(parseExpression());
      }
    }
    next();
  }

  ExprPtr parseCall(ExprPtr node) {
    auto e = make(Expr::Kind::call, peek().line);
    e->a = std::move(node);
    parseArgs(*e);
    return e;
  }

  // Entered on the filter's name, after any bar. A null input is legal and marks the innermost
  // filter of a block's chain.
  ExprPtr parseFilter(ExprPtr input) {
    int line = peek().line;
    auto e = make(Expr::Kind::filter, line);
    e->name = expectName();
    // Looked up while parsing, so an unknown filter fails even in a branch that would not be
    // rendered. The saved line is used because the cursor has already moved past the name.
    if (!findFilter(e->name))
      throw TemplateError::syntax("No filter named '" + e->name + "'.", line);
    e->a = std::move(input);
    if (isOp("(")) parseArgs(*e);
    return e;
  }

  ExprPtr parseFilterAndTests(ExprPtr node) {
    while (true) {
      if (isOp("|")) {
        next();
        node = parseFilter(std::move(node));
        // Suffixes after a filter apply to its result: "xs|first.name" reads name from the first
        // item.
        node = parsePostfix(std::move(node));
      } else if (isName("is")) {
        int line = next().line;
        auto e = make(Expr::Kind::test, line);
        if (isName("not")) {
          next();
          e->negated = true;
        }
        e->name = expectName();
        if (!findTest(e->name))
          throw TemplateError::syntax("No test named '" + e->name + "'.", line);
        e->a = std::move(node);
        if (isOp("(")) {
          parseArgs(*e);
        } else {
          // A single argument without parentheses: "is divisibleby 3", "is sameas none".
          const Token& tok = peek();
          // Words that may continue the surrounding expression or tag do not start an argument.
          // Without this, "x is defined and y" would pass "and" to the test, and "recursive" after
          // a loop filter would be lost to the for tag.
          bool startsArg =
              tok.kind == TokenKind::string || tok.kind == TokenKind::integer ||
              tok.kind == TokenKind::floating || isOp("[") || isOp("{") ||
              (tok.kind == TokenKind::name && tok.value != "and" && tok.value != "or" &&
               tok.value != "if" && tok.value != "else" && tok.value != "is" && tok.value != "in" &&
               tok.value != "not" && tok.value != "recursive");
          // Takes a primary with its suffixes but no filter, so in "x is sameas y|f" the filter
          // applies to the test's result.
          if (startsArg) e->items.push_back(parsePostfix(parsePrimary()));
        }
        node = std::move(e);
      } else if (isOp("(")) {
        node = parseCall(std::move(node));
      } else {
        return node;
      }
    }
  }

  const std::vector<Token>& t_;
  size_t maxNesting_;
  // Index of the next token to read; stays within t_.
  size_t pos_ = 0;
  // Number of Nest objects alive.
  size_t depth_ = 0;
  // Number of loop bodies around the cursor, counted from the innermost macro.
  int loopDepth_ = 0;
};

}  // namespace

// A new Parser per call starts the cursor and both depth counters at zero.
Body parseTemplate(const std::vector<Token>& tokens, size_t maxNesting) {
  return Parser(tokens, maxNesting).parseAll();
}

}  // namespace corlith::jinja
