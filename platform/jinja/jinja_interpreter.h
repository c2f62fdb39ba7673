// Evaluates a parsed template. One Interpreter per render: it holds the scopes, the output and
// the counters the render limits are checked against.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/jinja/jinja.h"
#include "platform/jinja/jinja_ast.h"
#include "platform/jinja/jinja_value.h"

namespace corlith::jinja {

struct CallArgs {
  ValueList positional;
  std::vector<std::pair<std::string, Value>> keywords;

  // Positional argument `index`, else keyword `name`, else null.
  const Value* get(size_t index, std::string_view name) const;
  Value getOr(size_t index, std::string_view name, Value fallback) const {
    const Value* v = get(index, name);
    return v ? *v : fallback;
  }
};

using Scope = std::unordered_map<std::string, Value>;

class Interpreter {
 public:
  Interpreter(const RenderLimits& limits, const Scope& globals);

  std::string renderBody(const Body& body);

  // Shared with the builtins.
  Value call(const Value& callee, CallArgs& args);
  Value applyFilter(const std::string& name, const Value& input, CallArgs& args);
  bool applyTest(const std::string& name, const Value& input, CallArgs& args);
  Value getAttribute(const Value& object, const std::string& name);
  Value getItem(const Value& object, const Value& key);
  Value getItemOnly(const Value& object, const Value& key);  // without the attribute fallback
  // The elements a for loop sees: list items, dict keys, string characters; undefined is empty.
  ValueList iterate(const Value& v);
  void countIterations(int64_t n = 1);
  // Throws limitExceeded when a string of `bytes` would pass the output limit.
  void checkSize(uint64_t bytes) const;
  size_t maxOutputBytes() const { return limits_.maxOutputBytes; }
  // A container changed in place may now hold itself; the render empties such containers when
  // it ends, so no reference cycle outlives it.
  void noteMutation(const Value& container) {
    if (mutated_.empty() || !sameContainer(mutated_.back(), container))
      mutated_.push_back(container);
  }
  static bool sameContainer(const Value& a, const Value& b) {
    if (a.isList() && b.isList()) return &a.asList() == &b.asList();
    return (a.isDict() || a.isObject()) && (b.isDict() || b.isObject()) &&
           &a.asDict() == &b.asDict();
  }
  // Raises the error a use of an undefined value gives.
  [[noreturn]] static void undefinedUse(const Value& v);

 private:
  struct LoopControl {
    enum class Kind { none, breakLoop, continueLoop } kind = Kind::none;
  };

  void exec(const Body& body, std::string& out);
  void execStmt(const Stmt& s, std::string& out);
  void execFor(const Stmt& s, std::string& out);
  void loopOver(const Stmt& s, const ValueList& items, int depth, std::string& out);
  void execSet(const Stmt& s);
  Value makeMacro(const Stmt& s);
  Value eval(const Expr& e);
  Value evalBinary(const Expr& e);
  Value evalCall(const Expr& e);
  Value evalFilter(const Expr& e, const Value* blockInput);
  CallArgs evalArgs(const Expr& e);
  Value lookup(const std::string& name) const;
  void assign(const std::string& name, Value v);
  void append(std::string& out, std::string_view text);

  void checkStack() const;

  RenderLimits limits_;
  // Where the render's stack began: nesting within the depth limits can still multiply (deep
  // expressions inside deep macro recursion), so native stack use is bounded too.
  const char* stackBase_ = nullptr;
  // Runs body with scope pushed on top, popping it however the body ends.
  void execInScope(Scope scope, const Body& body, std::string& out);
  std::vector<Scope> scopes_;
  std::vector<Value> mutated_;
  // Macros see the template's top-level variables: calls run over these two scopes.
  const Scope& globals_;
  int64_t iterations_ = 0;
  int depth_ = 0;
  LoopControl control_;
};

// Builtins (jinja_filters.cpp, jinja_methods.cpp, jinja_globals.cpp).
using FilterFn = Value (*)(Interpreter&, const Value&, CallArgs&);
using TestFn = bool (*)(Interpreter&, const Value&, CallArgs&);
FilterFn findFilter(std::string_view name);
TestFn findTest(std::string_view name);
// A method of a str, list or dict value: sets `found` to false when there is none by that name.
Value callMethod(Interpreter& in, const Value& object, const std::string& name, CallArgs& args,
                 bool& found);
bool hasMethod(const Value& object, const std::string& name);
// The global functions: range, namespace, dict, raise_exception, strftime_now, ...
const Scope& builtinGlobals();

}  // namespace corlith::jinja
