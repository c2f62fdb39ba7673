// The parsed form of a template: expressions and statements. Immutable after parsing, so one
// tree serves concurrent renders.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/jinja/jinja_value.h"

namespace corlith::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    literal,    // value
    name,       // name
    list,       // items
    tuple,      // items
    dict,       // items: key, value, key, value...
    getAttr,    // a.name
    getItem,    // a[b]
    slice,      // a[items[0]:items[1]:items[2]] (null parts omitted)
    call,       // a(items, kwargs)
    filter,     // a|name(items, kwargs); a is null inside a filter block
    test,       // a is [not] name(items)
    unary,      // name: "-", "+", "not"
    binary,     // a name b: + - * / // % ** ~
    logical,    // a name b: and / or
    compare,    // items[0] ops[0] items[1] ops[1] ...
    condition,  // b if a else c (c may be null)
  };
  Kind kind;
  int line = 0;
  Value value;
  std::string name;
  bool negated = false;
  ExprPtr a, b, c;
  std::vector<ExprPtr> items;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  std::vector<std::string> ops;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct MacroParam {
  std::string name;
  ExprPtr defaultValue;  // null: required
};

struct Stmt {
  enum class Kind {
    text,         // text
    output,       // {{ expr }}
    ifChain,      // conditions[i] -> bodies[i]; a trailing body without a condition is the else
    forLoop,      // for targets in expr [if condition] [recursive]: bodies[0], else bodies[1]
    set,          // targets = expr, or name.attribute = expr
    setBlock,     // set name [| filters] ... endset: bodies[0]
    macro,        // name(params): bodies[0]
    callBlock,    // call[(params)] expr: bodies[0] is the caller
    filterBlock,  // filter chain (expr with a null innermost input): bodies[0]
    breakLoop,
    continueLoop,
    scope,      // a transparent block (generation)
    withBlock,  // with targets[i] = conditions[i], ...: bodies[0] in a scope of its own
  };
  Kind kind;
  int line = 0;
  std::string text;
  std::string attribute;  // set: ns.attribute target
  std::vector<std::string> targets;
  ExprPtr expr;
  ExprPtr condition;  // for: the loop filter
  bool recursive = false;
  std::vector<ExprPtr> conditions;
  std::vector<Body> bodies;
  std::vector<MacroParam> params;
};

}  // namespace corlith::jinja
