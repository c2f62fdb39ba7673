/*
 * Runs a parsed template by walking its statement and expression trees and appending text to an
 * output string. renderBody sets up the scope stack and calls exec, which hands each statement to
 * execStmt; that calls eval for expressions. Names resolve from the innermost scope outward, then
 * through the caller's globals and the built-in functions. A break or continue is not thrown but
 * left in control_, which exec checks after each statement and loopOver clears. Missing names
 * become undefined values that raise an error only where an operation needs them. Stack use, loop
 * iterations and output size are checked along the way.
 */
#include "platform/jinja/jinja_interpreter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/jinja/jinja_format.h"

namespace corlith::jinja {

// A positional argument at the index wins over a keyword of the same name, and null means neither
// was given. The pointer refers into this CallArgs, so it must not outlive it or survive a change
// to its vectors.
const Value* CallArgs::get(size_t index, std::string_view name) const {
  if (index < positional.size()) return &positional[index];
  for (const auto& [k, v] : keywords)
    if (k == name) return &v;
  return nullptr;
}

Interpreter::Interpreter(const RenderLimits& limits, const Scope& globals)
    : limits_(limits), globals_(globals) {}

// Does not return. The switches in getAttribute and getItemOnly rely on that: their undefined case
// has no break before the dict case.
void Interpreter::undefinedUse(const Value& v) {
  std::string reason = v.undefinedReason();
  throw TemplateError::render(reason.empty() ? "undefined value used" : reason);
}

// The count runs on across loops instead of starting again for each one: an outer loop of 100
// around an inner loop of 100 uses 100 + 10,000 = 10,100. Reaching the limit exactly is allowed;
// one more throws.
void Interpreter::countIterations(int64_t n) {
  iterations_ += n;
  if (iterations_ > limits_.maxLoopIterations)
    throw TemplateError::limitExceeded("loop iterations (" +
                                       std::to_string(limits_.maxLoopIterations) + ")");
}

void Interpreter::checkSize(uint64_t bytes) const {
  if (bytes > limits_.maxOutputBytes)
    throw TemplateError::limitExceeded("output size (" + std::to_string(limits_.maxOutputBytes) +
                                       " bytes)");
}

// The size is checked before the text is added, so a refused append leaves the buffer as it was.
// Captured blocks and macro bodies have buffers of their own, each measured separately.
void Interpreter::append(std::string& out, std::string_view text) {
  checkSize(out.size() + text.size());
  out.append(text);
}

namespace {
constexpr std::ptrdiff_t kStackBudget = 2 * 1024 * 1024;
}  // namespace

// Estimates the stack used since renderBody by comparing the address of a local here with the one
// saved there, which assumes a stack that grows downward. execStmt and eval call it on entry, so
// deeply nested statements and expressions end in a template error before the real stack runs out,
// even where no macro call raises depth_.
void Interpreter::checkStack() const {
  char marker;
  if (stackBase_ - &marker > kStackBudget)
    throw TemplateError::limitExceeded("recursion depth (" +
                                       std::to_string(limits_.maxRecursionDepth) + ")");
}

std::string Interpreter::renderBody(const Body& body) {
  char base;
  stackBase_ = &base;
  scopes_.clear();
  scopes_.emplace_back();  // the template's own variables
  std::string out;
  // The destructor runs on a normal return and on an exception alike. Emptying the mutated
  // containers matters because a namespace can be given a macro whose captured scopes include that
  // same namespace; clearing the entries breaks such a loop of references.
  struct Clear {
    std::vector<Scope>& scopes;
    std::vector<Value>& mutated;
    ~Clear() {
      scopes.clear();
      for (Value& v : mutated) {
        if (v.isList())
          v.asList().clear();
        else if (v.isDict() || v.isObject())
          v.asDict().entries.clear();
      }
      mutated.clear();
    }
  } clear{scopes_, mutated_};
  exec(body, out);
  return out;
}

// A name found nowhere is not an error here. The undefined value carries the reason, which
// undefinedUse reports if the value is later used where one is required, so tests and default
// filters still get to see it.
Value Interpreter::lookup(const std::string& name) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    auto found = it->find(name);
    if (found != it->end()) return found->second;
  }
  auto found = globals_.find(name);
  if (found != globals_.end()) return found->second;
  const Scope& builtins = builtinGlobals();
  found = builtins.find(name);
  if (found != builtins.end()) return found->second;
  return Value::undefined("'" + name + "' is undefined");
}

// Writes to the innermost scope only. A set inside a for body therefore vanishes when that
// iteration's scope is popped, even if an outer scope has the same name, while a set inside an if
// branch stays, because ifChain pushes no scope.
void Interpreter::assign(const std::string& name, Value v) { scopes_.back()[name] = std::move(v); }

// The scope is popped on both paths, so the stack has the same height after the call whether or
// not the body threw.
void Interpreter::execInScope(Scope scope, const Body& body, std::string& out) {
  scopes_.push_back(std::move(scope));
  try {
    exec(body, out);
  } catch (...) {
    scopes_.pop_back();
    throw;
  }
  scopes_.pop_back();
}

void Interpreter::exec(const Body& body, std::string& out) {
  for (const auto& s : body) {
    execStmt(*s, out);
    // A pending break or continue skips the rest of this body. Each enclosing exec does the same,
    // until loopOver clears the flag.
    if (control_.kind != LoopControl::Kind::none) return;
  }
}

void Interpreter::execStmt(const Stmt& s, std::string& out) {
  checkStack();
  switch (s.kind) {
    case Stmt::Kind::text:
      append(out, s.text);
      return;
    case Stmt::Kind::output: {
      Value v = eval(*s.expr);
      if (v.isString())
        append(out, v.asString());
      else
        append(out, toStr(v));
      return;
    }
    case Stmt::Kind::ifChain:
      for (size_t i = 0; i < s.bodies.size(); ++i) {
        // An else branch is a body without a condition: with two conditions and three bodies, i =
        // 2 runs unconditionally. Conditions after the first true one are not evaluated.
        if (i >= s.conditions.size() || eval(*s.conditions[i]).truthy()) {
          exec(s.bodies[i], out);
          return;
        }
      }
      return;
    case Stmt::Kind::forLoop:
      execFor(s, out);
      return;
    case Stmt::Kind::set:
      execSet(s);
      return;
    case Stmt::Kind::setBlock: {
      // The body writes to its own buffer, so nothing reaches the output. It runs in the current
      // scope, and the optional filter sees the whole captured text at once.
      std::string captured;
      exec(s.bodies[0], captured);
      Value v(std::move(captured));
      if (s.expr) v = evalFilter(*s.expr, &v);
      assign(s.targets[0], std::move(v));
      return;
    }
    case Stmt::Kind::macro:
      assign(s.text, makeMacro(s));
      return;
    case Stmt::Kind::callBlock: {
      // The block's body is wrapped like a macro and handed over as the keyword "caller", which
      // makeMacro's callable binds as a local of the macro being called. The callee's returned
      // text then goes to the output in place of the block.
      Value caller = makeMacro(s);
      const Expr& call = *s.expr;
      Value callee;
      CallArgs args = evalArgs(call);
      args.keywords.emplace_back("caller", caller);
      if (call.a->kind == Expr::Kind::getAttr) {
        callee = getAttribute(eval(*call.a->a), call.a->name);
      } else {
        callee = eval(*call.a);
      }
      Value result = this->call(callee, args);
      append(out, toStr(result));
      return;
    }
    case Stmt::Kind::filterBlock: {
      std::string captured;
      exec(s.bodies[0], captured);
      Value input(std::move(captured));
      append(out, toStr(evalFilter(*s.expr, &input)));
      return;
    }
    case Stmt::Kind::breakLoop:
      // Only records the request. The bodies between here and the loop finish by returning through
      // exec as usual, so their scopes are popped in order.
      control_.kind = LoopControl::Kind::breakLoop;
      return;
    case Stmt::Kind::continueLoop:
      control_.kind = LoopControl::Kind::continueLoop;
      return;
    case Stmt::Kind::scope:
      exec(s.bodies[0], out);
      return;
    case Stmt::Kind::withBlock: {
      // The values are computed in the enclosing scope, then bound in a scope of the block's own.
      Scope scope;
      for (size_t i = 0; i < s.targets.size(); ++i) scope[s.targets[i]] = eval(*s.conditions[i]);
      execInScope(std::move(scope), s.bodies[0], out);
      return;
    }
  }
}

// The value is computed before the target is looked up. An attribute set changes an existing
// object found in whichever scope holds it, which is how a loop body can pass a result outward; a
// plain set only binds a name in the innermost scope.
void Interpreter::execSet(const Stmt& s) {
  Value v = eval(*s.expr);
  if (!s.attribute.empty()) {
    Value target = lookup(s.targets[0]);
    if (!target.isAssignableObject())
      throw TemplateError::render("cannot assign attribute '" + s.attribute + "' on a " +
                                  target.typeName() + " (only a namespace() takes attributes)");
    // Recorded before the change, so the container is among those renderBody's cleanup empties.
    noteMutation(target);
    target.asDict().set(Value(s.attribute), std::move(v));
    return;
  }
  if (s.targets.size() == 1) {
    assign(s.targets[0], std::move(v));
    return;
  }
  // All items are taken out before the first assignment, so "a, b = b, a" swaps. The count is
  // compared first, so a mismatch such as two names for three items binds nothing.
  ValueList items = iterate(v);
  if (items.size() != s.targets.size())
    throw TemplateError::render(items.size() < s.targets.size() ? "not enough values to unpack"
                                                                : "too many values to unpack");
  for (size_t i = 0; i < items.size(); ++i) assign(s.targets[i], items[i]);
}

// Returns a copy, so a loop runs over the items as they were at its start. An undefined value
// gives no items rather than an error, a dict gives its keys in stored order, and numbers, none
// and objects are refused.
ValueList Interpreter::iterate(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::undefined:
      return {};
    case Value::Kind::list:
      return v.asList();
    case Value::Kind::dict: {
      ValueList keys;
      keys.reserve(v.asDict().entries.size());
      for (const auto& e : v.asDict().entries) keys.push_back(e.first);
      return keys;
    }
    case Value::Kind::string: {
      // Each character becomes a value, many times the text's size: counted before they are made.
      countIterations(static_cast<int64_t>(codePointCount(v.asString())));
      ValueList chars;
      for (auto cp : codePoints(v.asString())) chars.emplace_back(cp);
      return chars;
    }
    default:
      throw TemplateError::render(std::string("'") + v.typeName() + "' object is not iterable");
  }
}

void Interpreter::execFor(const Stmt& s, std::string& out) {
  ValueList items = iterate(eval(*s.expr));
  loopOver(s, items, 1, out);
}

void Interpreter::loopOver(const Stmt& s, const ValueList& source, int depth, std::string& out) {
  // One target takes the item whole, even if it is a list. Several targets unpack it through
  // iterate, so ["a", 1] fills two names, and so does the two-character string "ab". A wrong count
  // throws.
  auto bindTargets = [&](Scope& scope, const Value& item) {
    if (s.targets.size() == 1) {
      scope[s.targets[0]] = item;
      return;
    }
    ValueList parts = iterate(item);
    if (parts.size() != s.targets.size())
      throw TemplateError::render(parts.size() < s.targets.size() ? "not enough values to unpack"
                                                                  : "too many values to unpack");
    for (size_t i = 0; i < parts.size(); ++i) scope[s.targets[i]] = parts[i];
  };

  const ValueList* items = &source;
  ValueList filtered;
  // The condition is applied to the whole source before the body first runs, so loop.length,
  // loop.last and loop.nextitem describe only the items kept. In the condition, "loop" still means
  // an enclosing loop. Filtering also counts: four items of which two pass use 4 + 2 = 6
  // iterations.
  if (s.condition) {
    for (const Value& item : source) {
      countIterations();
      scopes_.emplace_back();
      bindTargets(scopes_.back(), item);
      bool keep = eval(*s.condition).truthy();
      scopes_.pop_back();
      if (keep) filtered.push_back(item);
    }
    items = &filtered;
  }
  // The else body runs both for an empty source and when the condition rejected every item. It
  // gets no scope of its own, so its sets stay in the surrounding one.
  if (items->empty()) {
    if (s.bodies.size() > 1) exec(s.bodies[1], out);
    return;
  }

  const int64_t length = static_cast<int64_t>(items->size());
  // Shared with the cycle callable, so a single callable, built once, follows the current
  // iteration. With three arguments at index 4 it picks 4 % 3 = 1, the second. Shared ownership
  // keeps the index valid if a template stores the callable beyond the loop.
  auto index = std::make_shared<int64_t>(0);
  Value cycle = Value::callable("cycle", [index](Interpreter&, CallArgs& args) -> Value {
    if (args.positional.empty()) throw TemplateError::render("no items for cycling given");
    return args.positional[static_cast<size_t>(*index) % args.positional.size()];
  });
  // The flag tells "never called" from "called with no arguments", so the first changed() is true
  // in either case. There is one memory per loop run: two changed() calls in the same body compare
  // against each other's arguments.
  auto lastChanged = std::make_shared<std::pair<bool, ValueList>>(false, ValueList{});
  Value changed = Value::callable("changed", [lastChanged](Interpreter&, CallArgs& args) -> Value {
    bool same = lastChanged->first && lastChanged->second.size() == args.positional.size();
    for (size_t i = 0; same && i < args.positional.size(); ++i)
      same = valuesEqual(lastChanged->second[i], args.positional[i]);
    *lastChanged = {true, args.positional};
    return Value(!same);
  });
  Value recurse;
  // In a recursive loop, loop(children) renders the same statement over the children and returns
  // the text instead of writing it. The loop's filter and else body apply again at each level, and
  // loop.depth grows by one. depth_ is shared with macro calls, so mixed nesting meets the same
  // limit. The captured pointer needs the statement tree to outlive the callable.
  if (s.recursive) {
    const Stmt* stmt = &s;
    recurse = Value::callable("loop", [stmt, depth](Interpreter& in, CallArgs& args) -> Value {
      if (args.positional.empty()) throw TemplateError::render("loop() takes one argument");
      ValueList children = in.iterate(args.positional[0]);
      if (++in.depth_ > in.limits_.maxRecursionDepth)
        throw TemplateError::limitExceeded("recursion depth (" +
                                           std::to_string(in.limits_.maxRecursionDepth) + ")");
      std::string rendered;
      in.loopOver(*stmt, children, depth + 1, rendered);
      --in.depth_;
      return Value(std::move(rendered));
    });
  }

  for (int64_t i = 0; i < length; ++i) {
    countIterations();
    *index = i;
    const Value& item = (*items)[static_cast<size_t>(i)];
    ValueDict loop;
    // Room for the thirteen fixed entries and, in a recursive loop, "__call__". The names are
    // distinct, so they are appended directly. For the first of three items index is 1, index0 is
    // 0, revindex is 3 and revindex0 is 2.
    loop.entries.reserve(14);
    loop.entries.emplace_back(Value("index"), Value(i + 1));
    loop.entries.emplace_back(Value("index0"), Value(i));
    loop.entries.emplace_back(Value("revindex"), Value(length - i));
    loop.entries.emplace_back(Value("revindex0"), Value(length - i - 1));
    loop.entries.emplace_back(Value("first"), Value(i == 0));
    loop.entries.emplace_back(Value("last"), Value(i == length - 1));
    loop.entries.emplace_back(Value("length"), Value(length));
    loop.entries.emplace_back(Value("depth"), Value(static_cast<int64_t>(depth)));
    loop.entries.emplace_back(Value("depth0"), Value(static_cast<int64_t>(depth - 1)));
    loop.entries.emplace_back(Value("previtem"),
                              i > 0 ? (*items)[static_cast<size_t>(i - 1)]
                                    : Value::undefined("there is no previous item"));
    loop.entries.emplace_back(Value("nextitem"), i + 1 < length
                                                     ? (*items)[static_cast<size_t>(i + 1)]
                                                     : Value::undefined("there is no next item"));
    loop.entries.emplace_back(Value("cycle"), cycle);
    loop.entries.emplace_back(Value("changed"), changed);
    if (s.recursive) loop.entries.emplace_back(Value("__call__"), recurse);

    // Each iteration starts from a fresh scope, so names set in one are gone in the next. The
    // targets are bound after "loop", so a target with that name replaces the loop object.
    Scope scope;
    scope["loop"] = Value::object(std::move(loop), false);
    bindTargets(scope, item);
    execInScope(std::move(scope), s.bodies[0], out);
    if (control_.kind == LoopControl::Kind::breakLoop) {
      control_.kind = LoopControl::Kind::none;
      break;
    }
    // Continue has already done its work by cutting the body short. Clearing it here, as with
    // break above, keeps the request from reaching an outer loop.
    control_.kind = LoopControl::Kind::none;
  }
}

// A macro (or a call block's caller) keeps the scopes it was defined in.
Value Interpreter::makeMacro(const Stmt& s) {
  const Stmt* stmt = &s;
  auto captured = std::make_shared<std::vector<Scope>>(scopes_);
  std::string name = s.kind == Stmt::Kind::macro ? s.text : "caller";
  return Value::callable(name, [stmt, captured, name](Interpreter& in, CallArgs& args) -> Value {
    if (++in.depth_ > in.limits_.maxRecursionDepth)
      throw TemplateError::limitExceeded("recursion depth (" +
                                         std::to_string(in.limits_.maxRecursionDepth) + ")");
    Scope locals;
    size_t positional = 0;
    for (const MacroParam& p : stmt->params) {
      const Value* given = nullptr;
      // Parameters take positional arguments in order first. Once those run out, the rest are
      // looked up among the keywords, so m(1, b=2) fills a and b of m(a, b).
      if (positional < args.positional.size()) {
        given = &args.positional[positional++];
      } else {
        for (const auto& [k, v] : args.keywords)
          if (k == p.name) given = &v;
      }
      if (given)
        locals[p.name] = *given;
      else if (p.defaultValue)
        locals[p.name] = in.eval(*p.defaultValue);
      else
        locals[p.name] = Value::undefined("parameter '" + p.name + "' was not provided");
    }
    // Positional arguments beyond the parameters: a macro with one parameter called with (1, 2, 3)
    // gets varargs (2, 3). Keywords that name no parameter go to kwargs, except "caller", which
    // becomes a local of its own.
    ValueList varargs(args.positional.begin() +
                          static_cast<ptrdiff_t>(std::min(positional, args.positional.size())),
                      args.positional.end());
    ValueDict kwargs;
    for (const auto& [k, v] : args.keywords) {
      bool isParam = false;
      for (const MacroParam& p : stmt->params) isParam = isParam || p.name == k;
      if (k == "caller")
        locals["caller"] = v;
      else if (!isParam)
        kwargs.set(Value(k), v);
    }
    locals["varargs"] = Value::list(std::move(varargs), true);
    locals["kwargs"] = Value::dict(std::move(kwargs));

    std::vector<Scope> saved = std::move(in.scopes_);
    // The template's top level as it is now (the macro itself, later sets), then the scopes
    // the macro was defined in.
    in.scopes_.clear();
    in.scopes_.push_back(saved.empty() ? Scope() : saved[0]);
    // The first captured scope is skipped because the current top level has just taken its place.
    // With three captured scopes the body sees the current top level, captured scopes 1 and 2, and
    // then the locals, where its own sets land.
    in.scopes_.insert(in.scopes_.end(), captured->begin() + (captured->empty() ? 0 : 1),
                      captured->end());
    in.scopes_.push_back(std::move(locals));
    std::string rendered;
    auto control = in.control_;
    try {
      in.exec(stmt->bodies[0], rendered);
    } catch (...) {
      in.scopes_ = std::move(saved);
      --in.depth_;
      throw;
    }
    // Puts back the caller's loop state, so a break left over in the macro's body does not stop
    // the loop that made the call.
    in.control_ = control;
    // Sets made at the top level inside the body stay local to the call.
    in.scopes_ = std::move(saved);
    --in.depth_;
    return Value(std::move(rendered));
  });
}

Value Interpreter::getAttribute(const Value& object, const std::string& name) {
  switch (object.kind()) {
    case Value::Kind::undefined:
      undefinedUse(object);
    case Value::Kind::dict:
    case Value::Kind::object: {
      // Attribute lookup finds a dict's method before its key ("items" of a JSON schema is
      // the method here, the key through subscription), as the reference engine does.
      if (object.isDict() && hasMethod(object, name)) break;
      if (const Value* v = object.asDict().find(std::string_view(name))) return *v;
      // Objects with computed attributes (a cycler's "current") answer through "__getattr__".
      if (object.isObject())
        if (const Value* hook = object.asDict().find(std::string_view("__getattr__"));
            hook && hook->isCallable()) {
          CallArgs args;
          args.positional.emplace_back(name);
          return call(*hook, args);
        }
      std::string what = object.isDict() ? "dict object" : object.typeName();
      return Value::undefined("'" + what + "' has no attribute '" + name + "'");
    }
    case Value::Kind::list:
      // A list with field names also answers to them: the name at position i gives item i. The
      // second bound guards against more names than items.
      if (const auto* fields = object.fieldNames())
        for (size_t i = 0; i < fields->size() && i < object.asList().size(); ++i)
          if ((*fields)[i] == name) return object.asList()[i];
      break;
    default:
      break;
  }
  if (hasMethod(object, name)) {
    // A bound method, for `x.strip is defined` and `(x.split)(...)`.
    Value self = object;
    return Value::callable(name, [self, name](Interpreter& in, CallArgs& args) {
      bool found = true;
      return callMethod(in, self, name, args, found);
    });
  }
  return Value::undefined("'" + std::string(object.typeName()) + " object' has no attribute '" +
                          name + "'");
}

namespace {

// Negative indexes count from the end: -1 of 3 becomes 2. One that is too far back, such as -4 of
// 3, stays negative at -1, so callers must still check the range.
int64_t normalizeIndex(int64_t i, int64_t n) { return i < 0 ? i + n : i; }

}  // namespace

Value Interpreter::getItem(const Value& object, const Value& key) {
  Value found = getItemOnly(object, key);
  // Subscription falls back to the attribute: d['items'] without such a key is the method.
  if (found.isUndefined() && !object.isUndefined() && key.isString() &&
      hasMethod(object, key.asString()))
    return getAttribute(object, key.asString());
  return found;
}

Value Interpreter::getItemOnly(const Value& object, const Value& key) {
  switch (object.kind()) {
    case Value::Kind::undefined:
      undefinedUse(object);
    case Value::Kind::dict:
    case Value::Kind::object: {
      if (const Value* v = object.asDict().find(key)) return *v;
      return Value::undefined("'dict object' has no attribute '" + toStr(key) + "'");
    }
    case Value::Kind::list:
      // A boolean works as an index, true being 1. An index out of range gives an undefined value,
      // not an error.
      if (key.isInt() || key.isBool()) {
        int64_t n = static_cast<int64_t>(object.asList().size());
        int64_t i = normalizeIndex(key.asInt(), n);
        if (i >= 0 && i < n) return object.asList()[static_cast<size_t>(i)];
        return Value::undefined(std::string(object.typeName()) + " object has no element " +
                                toStr(key));
      }
      return Value::undefined(std::string(object.typeName()) + " object has no element " +
                              toRepr(key));
    case Value::Kind::string:
      if (key.isInt()) {
        // Indexes count characters, not bytes, so the whole string is split into code points
        // first. The cost grows with the length of the text, whichever index is asked for.
        auto cps = codePoints(object.asString());
        int64_t n = static_cast<int64_t>(cps.size());
        int64_t i = normalizeIndex(key.asInt(), n);
        if (i >= 0 && i < n) return Value(cps[static_cast<size_t>(i)]);
        return Value::undefined("str object has no element " + toStr(key));
      }
      return Value::undefined("str object has no element " + toRepr(key));
    default:
      return Value::undefined("'" + std::string(object.typeName()) + " object' has no attribute '" +
                              toStr(key) + "'");
  }
}

Value Interpreter::call(const Value& callee, CallArgs& args) {
  if (callee.isCallable()) return callee.asCallable().fn(*this, args);
  // Objects become callable through a "__call__" entry, which is how loop(children) works on the
  // loop object of a recursive loop.
  if (callee.isObject()) {
    if (const Value* fn = callee.asDict().find(std::string_view("__call__")))
      return call(*fn, args);
  }
  if (callee.isUndefined()) undefinedUse(callee);
  throw TemplateError::render(std::string("'") + callee.typeName() + "' object is not callable");
}

CallArgs Interpreter::evalArgs(const Expr& e) {
  CallArgs args;
  args.positional.reserve(e.items.size());
  for (const auto& item : e.items) args.positional.push_back(eval(*item));
  for (const auto& [k, v] : e.kwargs) args.keywords.emplace_back(k, eval(*v));
  return args;
}

Value Interpreter::evalCall(const Expr& e) {
  const Expr& target = *e.a;
  if (target.kind == Expr::Kind::getAttr) {
    Value object = eval(*target.a);
    // Checked before the arguments are evaluated, so a missing object is reported ahead of any
    // error in them.
    if (object.isUndefined()) undefinedUse(object);
    // The usual method call goes straight to callMethod without building a bound callable.
    // Otherwise the attribute is fetched and called like any value, as with a macro stored in a
    // namespace.
    if (hasMethod(object, target.name)) {
      CallArgs args = evalArgs(e);
      bool found = true;
      Value result = callMethod(*this, object, target.name, args, found);
      if (found) return result;
    }
    Value callee = getAttribute(object, target.name);
    CallArgs args = evalArgs(e);
    return call(callee, args);
  }
  Value callee = eval(target);
  CallArgs args = evalArgs(e);
  return call(callee, args);
}

Value Interpreter::applyFilter(const std::string& name, const Value& input, CallArgs& args) {
  FilterFn fn = findFilter(name);
  if (!fn) throw TemplateError::render("No filter named '" + name + "'.");
  return fn(*this, input, args);
}

bool Interpreter::applyTest(const std::string& name, const Value& input, CallArgs& args) {
  TestFn fn = findTest(name);
  if (!fn) throw TemplateError::render("No test named '" + name + "'.");
  return fn(*this, input, args);
}

// A filter chain is nested with the last filter outermost. For "upper | trim" on a block, trim's
// input is the upper node, whose own input is null; blockInput is passed down to that innermost
// filter, and the results come back outward. Ordinary expressions pass null for it.
Value Interpreter::evalFilter(const Expr& e, const Value* blockInput) {
  Value input;
  if (!e.a)
    input = blockInput ? *blockInput : Value();
  else if (e.a->kind == Expr::Kind::filter && blockInput)
    input = evalFilter(*e.a, blockInput);
  else
    input = eval(*e.a);
  CallArgs args = evalArgs(e);
  return applyFilter(e.name, input, args);
}

namespace {

// Python's slice semantics over n elements.
std::vector<size_t> sliceIndices(int64_t n, const Value& startV, const Value& stopV,
                                 const Value& stepV) {
  auto asIndex = [](const Value& v, const char* what) {
    if (!v.isInt() && !v.isBool())
      throw TemplateError::render(std::string("slice ") + what + " must be an integer or None");
    return v.asInt();
  };
  int64_t step = stepV.isNone() || stepV.isUndefined() ? 1 : asIndex(stepV, "step");
  if (step == 0) throw TemplateError::render("slice step cannot be zero");
  int64_t start, stop;
  auto clamp = [&](const Value& v, int64_t dflt, bool isStart) {
    // A bound left out, none or undefined takes the default, which depends on the direction of the
    // step.
    if (v.isNone() || v.isUndefined()) return dflt;
    int64_t i = asIndex(v, isStart ? "start" : "stop");
    // A negative bound counts from the end, and the result is then clamped, so bounds far outside
    // are not errors. Going backward the range is -1 to n - 1, where -1 means "before the first
    // element".
    if (i < 0) i += n;
    if (step > 0) return std::clamp<int64_t>(i, 0, n);
    return std::clamp<int64_t>(i, -1, n - 1);
  };
  start = clamp(startV, step > 0 ? 0 : n - 1, true);
  // The default stop of -1 bypasses the shift by n. With n = 5 and step -1, no bounds give 4, 3,
  // 2, 1, 0, whereas a written stop of -1 becomes 4, equal to the start, and selects nothing.
  stop = clamp(stopV, step > 0 ? n : -1, false);
  std::vector<size_t> out;
  if (step > 0)
    for (int64_t i = start; i < stop; i += step) out.push_back(static_cast<size_t>(i));
  else
    for (int64_t i = start; i > stop; i += step) out.push_back(static_cast<size_t>(i));
  return out;
}

}  // namespace

Value Interpreter::eval(const Expr& e) {
  checkStack();
  switch (e.kind) {
    case Expr::Kind::literal:
      return e.value;
    case Expr::Kind::name:
      return lookup(e.name);
    case Expr::Kind::list:
    case Expr::Kind::tuple: {
      ValueList items;
      items.reserve(e.items.size());
      for (const auto& item : e.items) items.push_back(eval(*item));
      return Value::list(std::move(items), e.kind == Expr::Kind::tuple);
    }
    case Expr::Kind::dict: {
      ValueDict d;
      // Keys and values alternate in items: the pair for i = 2 is items 2 and 3.
      for (size_t i = 0; i + 1 < e.items.size(); i += 2)
        d.set(eval(*e.items[i]), eval(*e.items[i + 1]));
      return Value::dict(std::move(d));
    }
    case Expr::Kind::getAttr:
      return getAttribute(eval(*e.a), e.name);
    case Expr::Kind::getItem:
      return getItem(eval(*e.a), eval(*e.b));
    case Expr::Kind::slice: {
      Value object = eval(*e.a);
      Value parts[3];
      // An omitted part of the slice is a null expression and becomes none, which sliceIndices
      // reads as its default.
      for (int i = 0; i < 3; ++i) parts[i] = e.items[i] ? eval(*e.items[i]) : Value::none();
      if (object.isUndefined()) undefinedUse(object);
      if (object.isString()) {
        auto cps = codePoints(object.asString());
        std::string out;
        for (size_t i :
             sliceIndices(static_cast<int64_t>(cps.size()), parts[0], parts[1], parts[2]))
          out += cps[i];
        return Value(std::move(out));
      }
      if (object.isList()) {
        const ValueList& items = object.asList();
        ValueList out;
        for (size_t i :
             sliceIndices(static_cast<int64_t>(items.size()), parts[0], parts[1], parts[2]))
          out.push_back(items[i]);
        return Value::list(std::move(out), object.isTuple());
      }
      throw TemplateError::render(std::string("'") + object.typeName() +
                                  "' object is not subscriptable");
    }
    case Expr::Kind::call:
      return evalCall(e);
    case Expr::Kind::filter:
      return evalFilter(e, nullptr);
    case Expr::Kind::test: {
      // An undefined input is passed on to the test without an error, which a test for definedness
      // depends on.
      Value input = eval(*e.a);
      CallArgs args = evalArgs(e);
      bool result = applyTest(e.name, input, args);
      return Value(e.negated ? !result : result);
    }
    case Expr::Kind::unary: {
      Value v = eval(*e.a);
      // Handled ahead of the undefined check, so "not missing" is judged by truthy instead of
      // raising an error.
      if (e.name == "not") return Value(!v.truthy());
      if (v.isUndefined()) undefinedUse(v);
      if (!v.isNumber())
        throw TemplateError::render("bad operand type for unary " + e.name + ": '" + v.typeName() +
                                    "'");
      // Unary plus turns a boolean into an integer, so +true is 1; other numbers come back
      // unchanged.
      if (e.name == "+") return v.isBool() ? Value(v.asInt()) : v;
      // An integer that carries its exact digits is negated twice over: the double by sign, the
      // text by dropping or adding the leading minus, so "-123" becomes "123" and no digit is lost
      // to rounding.
      if (const std::string* digits = v.exactIntegerDigits())
        return Value::exactInteger(-v.asDouble(),
                                   digits->starts_with('-') ? digits->substr(1) : "-" + *digits);
      if (v.isFloat()) return Value(-v.asDouble());
      // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
      if (v.asInt() == std::numeric_limits<int64_t>::min())
        throw TemplateError::render("integer overflow");
      return Value(-v.asInt());
    }
    case Expr::Kind::binary:
      return evalBinary(e);
    case Expr::Kind::logical: {
      // The result is one of the operands, not a boolean: "" or "x" gives "x", and 0 and f() gives
      // 0 without calling f.
      Value left = eval(*e.a);
      if (e.name == "and") return left.truthy() ? eval(*e.b) : left;
      return left.truthy() ? left : eval(*e.b);
    }
    case Expr::Kind::compare: {
      Value left = eval(*e.items[0]);
      // Chained comparisons go pair by pair: 1 < 2 < 2 tests 1 < 2, moves the right value to the
      // left, then finds 2 < 2 false. A middle operand is evaluated once, and operands after the
      // first false pair are not evaluated.
      for (size_t i = 0; i < e.ops.size(); ++i) {
        Value right = eval(*e.items[i + 1]);
        const std::string& op = e.ops[i];
        bool ok;
        if (op == "==")
          ok = valuesEqual(left, right);
        else if (op == "!=")
          ok = !valuesEqual(left, right);
        else if (op == "in" || op == "not in") {
          CallArgs args;
          args.positional.push_back(right);
          ok = applyTest("in", left, args);
          if (op == "not in") ok = !ok;
        } else {
          // Ordering needs real values on both sides, while equality above accepts undefined ones.
          if (left.isUndefined()) undefinedUse(left);
          if (right.isUndefined()) undefinedUse(right);
          int c = compareValues(left, right);
          ok = op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0;
        }
        if (!ok) return Value(false);
        left = std::move(right);
      }
      return Value(true);
    }
    case Expr::Kind::condition:
      if (eval(*e.a).truthy()) return eval(*e.b);
      if (e.c) return eval(*e.c);
      return Value::undefined("the condition was false and there is no else");
  }
  return Value();
}

namespace {

[[noreturn]] void unsupported(const std::string& op, const Value& a, const Value& b) {
  throw TemplateError::render("unsupported operand type(s) for " + op + ": '" + a.typeName() +
                              "' and '" + b.typeName() + "'");
}

// Op returns true on overflow, as the compiler built-ins do, so a result that does not fit 64 bits
// becomes an error instead of wrapping.
template <typename Op>
int64_t checked(Op op, int64_t a, int64_t b) {
  int64_t r;
  if (op(a, b, &r)) throw TemplateError::render("integer overflow");
  return r;
}
bool addOverflow(int64_t a, int64_t b, int64_t* r) { return __builtin_add_overflow(a, b, r); }
bool subOverflow(int64_t a, int64_t b, int64_t* r) { return __builtin_sub_overflow(a, b, r); }
bool mulOverflow(int64_t a, int64_t b, int64_t* r) { return __builtin_mul_overflow(a, b, r); }

// fmod takes the sign of the dividend, while Python's modulo takes that of the divisor. For -7 and
// 3, fmod gives -1, the signs differ, and adding 3 gives 2; for 7 and -3, 1 becomes -2.
double floorMod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

}  // namespace

Value Interpreter::evalBinary(const Expr& e) {
  Value a = eval(*e.a);
  Value b = eval(*e.b);
  const std::string& op = e.name;
  // Comes before the undefined checks, so a missing value is joined as whatever toStr makes of it,
  // and numbers need no conversion by the template.
  if (op == "~") {
    std::string out = toStr(a);
    out += toStr(b);
    checkSize(out.size());
    return Value(std::move(out));
  }
  if (a.isUndefined()) undefinedUse(a);
  if (b.isUndefined()) undefinedUse(b);
  bool numbers = a.isNumber() && b.isNumber();
  // One float operand makes the arithmetic floating point. Otherwise both sides are read as 64-bit
  // integers, booleans included, so true + 1 is 2.
  bool floats = numbers && (a.isFloat() || b.isFloat());
  if (op == "+") {
    if (floats) return Value(a.asDouble() + b.asDouble());
    if (numbers) return Value(checked(addOverflow, a.asInt(), b.asInt()));
    if (a.isString() && b.isString()) {
      checkSize(a.asString().size() + b.asString().size());
      return Value(a.asString() + b.asString());
    }
    // A list and a tuple do not mix; both sides must be the same kind, and the result keeps it.
    if (a.isList() && b.isList() && a.isTuple() == b.isTuple()) {
      ValueList items = a.asList();
      items.insert(items.end(), b.asList().begin(), b.asList().end());
      countIterations(static_cast<int64_t>(b.asList().size()));
      return Value::list(std::move(items), a.isTuple());
    }
    unsupported(op, a, b);
  }
  if (op == "-") {
    if (floats) return Value(a.asDouble() - b.asDouble());
    if (numbers) return Value(checked(subOverflow, a.asInt(), b.asInt()));
    unsupported(op, a, b);
  }
  if (op == "*") {
    if (floats) return Value(a.asDouble() * b.asDouble());
    if (numbers) return Value(checked(mulOverflow, a.asInt(), b.asInt()));
    // The sequence may stand on either side, so 3 * "ab" equals "ab" * 3. Two numbers have already
    // returned above.
    const Value* seq =
        a.isString() || a.isList() ? &a : (b.isString() || b.isList() ? &b : nullptr);
    const Value* count = seq == &a ? &b : &a;
    if (seq && (count->isInt() || count->isBool())) {
      int64_t n = std::max<int64_t>(0, count->asInt());
      size_t unit = seq->isString() ? seq->asString().size() : seq->asList().size();
      // Dividing the limit avoids overflow in n * unit. With a limit of 1000 and a unit of 3, 1000
      // / 3 is 333: a count of 333 passes and 334 is refused through the largest possible size.
      // For lists the unit is the number of items, and the product is then also charged as
      // iterations.
      if (unit != 0 && static_cast<uint64_t>(n) > limits_.maxOutputBytes / unit)
        checkSize(UINT64_MAX);
      if (seq->isString()) {
        std::string out;
        out.reserve(unit * static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) out += seq->asString();
        return Value(std::move(out));
      }
      countIterations(n * static_cast<int64_t>(unit));
      ValueList items;
      for (int64_t i = 0; i < n; ++i)
        items.insert(items.end(), seq->asList().begin(), seq->asList().end());
      return Value::list(std::move(items), seq->isTuple());
    }
    unsupported(op, a, b);
  }
  // With a string on the left this is printf-style formatting, so it must come before the check
  // that both operands are numbers.
  if (op == "%" && a.isString()) return Value(percentFormat(a.asString(), b));
  if (!numbers) unsupported(op, a, b);
  if (op == "/") {
    if (b.asDouble() == 0) throw TemplateError::render("division by zero");
    // Division gives a float even for two integers: 6 / 2 is 3.0.
    return Value(a.asDouble() / b.asDouble());
  }
  if (op == "//" || op == "%") {
    if (b.asDouble() == 0)
      throw TemplateError::render(op == "%" ? "integer modulo by zero"
                                            : "integer division or modulo by zero");
    if (floats) {
      double x = a.asDouble(), y = b.asDouble();
      if (op == "%") return Value(floorMod(x, y));
      return Value(std::floor(x / y));
    }
    int64_t x = a.asInt(), y = b.asInt();
    // The quotient would be one more than the largest 64-bit integer. The test has to come before
    // the division, which C++ leaves undefined for this pair.
    if (x == std::numeric_limits<int64_t>::min() && y == -1)
      throw TemplateError::render("integer overflow");
    int64_t q = x / y, m = x % y;
    // C++ rounds toward zero and Python rounds down, so the results are adjusted when the
    // remainder and divisor differ in sign. For -7 and 2, q = -3 and m = -1 become q = -4 and m =
    // 1, and -4 * 2 + 1 is still -7.
    if (m != 0 && ((m < 0) != (y < 0))) {
      --q;
      m += y;
    }
    return Value(op == "%" ? m : q);
  }
  if (op == "**") {
    // A negative exponent gives a float even for integers: 2 ** -1 is 0.5.
    if (floats || b.asInt() < 0) return Value(std::pow(a.asDouble(), b.asDouble()));
    int64_t base = a.asInt(), exp = b.asInt(), result = 1;
    // Powers of 0, 1 and -1 never overflow, so they are answered directly; the loop below would
    // otherwise run exp times. Any other base overflows within 64 multiplications, which bounds
    // the loop however large the exponent is.
    if (base == 0 || base == 1) return Value(exp == 0 ? int64_t{1} : base);
    if (base == -1) return Value(exp % 2 == 0 ? int64_t{1} : int64_t{-1});
    for (; exp > 0; --exp)
      if (__builtin_mul_overflow(result, base, &result))
        throw TemplateError::render("integer overflow");
    return Value(result);
  }
  unsupported(op, a, b);
}

}  // namespace corlith::jinja
