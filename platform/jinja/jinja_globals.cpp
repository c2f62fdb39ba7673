// The global functions templates call: range, namespace, dict, raise_exception, strftime_now,
// joiner, cycler. Nothing here reaches files, the environment or other processes.
#include <atomic>
#include <ctime>
#include <memory>

#include "platform/jinja/jinja_interpreter.h"
#include "platform/jinja/jinja_text.h"

namespace corlith::jinja {

namespace {
// Zero or more is a fixed Unix time for strftime_now; -1, like any negative value, selects the
// real clock. It is atomic so that one thread may set it while another renders.
std::atomic<int64_t> fixedClock{-1};
}  // namespace

void setClockForTesting(int64_t unixSeconds) { fixedClock = unixSeconds; }

namespace {

Value gRange(Interpreter& in, CallArgs& args) {
  int64_t start = 0, stop = 0, step = 1;
  if (args.positional.size() == 1) {
    stop = needInt(args.positional[0], "range stop");
  } else if (args.positional.size() >= 2) {
    start = needInt(args.positional[0], "range start");
    stop = needInt(args.positional[1], "range stop");
    if (args.positional.size() >= 3) step = needInt(args.positional[2], "range step");
  } else {
    throw TemplateError::render("range expected at least 1 argument");
  }
  // A zero step would never bring i closer to stop, so the loop below would not end.
  if (step == 0) throw TemplateError::render("range() arg 3 must not be zero");
  ValueList out;
  // The sign of step picks the comparison: range(5, 0, -2) yields 5, 3, 1, and range(3, 0) yields
  // nothing. Each element is counted before it is stored, so a huge range stops at the iteration
  // limit.
  for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    in.countIterations();
    out.emplace_back(i);
  }
  return Value::list(std::move(out));
}

// Mappings are applied in argument order and keywords last. The true passed at the end sets this
// object apart from the cycler and loop objects, which pass false; execSet takes attribute
// assignments only on assignable objects.
Value gNamespace(Interpreter&, CallArgs& args) {
  ValueDict attrs;
  for (const Value& p : args.positional) {
    if (!p.isDict())
      throw TemplateError::render("namespace() takes a mapping or keyword arguments");
    for (const auto& [k, v] : p.asDict().entries) attrs.set(k, v);
  }
  for (const auto& [k, v] : args.keywords) attrs.set(Value(k), v);
  return Value::object(std::move(attrs), true);
}

Value gDict(Interpreter&, CallArgs& args) {
  ValueDict d;
  for (const Value& p : args.positional) {
    if (!p.isDict()) throw TemplateError::render("dict() takes a mapping or keyword arguments");
    for (const auto& [k, v] : p.asDict().entries) d.set(k, v);
  }
  for (const auto& [k, v] : args.keywords) d.set(Value(k), v);
  return Value::dict(std::move(d));
}

Value gRaise(Interpreter&, CallArgs& args) {
  throw TemplateError::raised(args.positional.empty() ? std::string() : toStr(args.positional[0]));
}

Value gStrftimeNow(Interpreter&, CallArgs& args) {
  std::string format =
      args.positional.empty() ? std::string("%Y-%m-%d") : needString(args.positional[0], "format");
  int64_t fixed = fixedClock.load();
  std::time_t now = fixed >= 0 ? static_cast<std::time_t>(fixed) : std::time(nullptr);
  std::tm tm{};
  // The time is broken down in the process's local time zone, also when the clock is fixed.
  localtime_r(&now, &tm);
  if (format.size() > 1024) throw TemplateError::render("strftime_now: format too long");
  // The buffer allows 16 bytes per format character plus 64, so the longest accepted format, 1024
  // bytes, gets 16448. strftime returns 0 when the result does not fit, which leaves an empty
  // string here.
  std::string out(format.size() * 16 + 64, '\0');
  size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
  out.resize(n);
  return Value(std::move(out));
}

Value gJoiner(Interpreter&, CallArgs& args) {
  std::string sep = toStr(args.getOr(0, "sep", Value(", ")));
  // The flag lives on the heap because the callable outlives this function. The first call returns
  // an empty string and later ones the separator, so items joined in a loop get no leading
  // separator.
  auto used = std::make_shared<bool>(false);
  return Value::callable("joiner", [sep, used](Interpreter&, CallArgs&) -> Value {
    if (!*used) {
      *used = true;
      return Value("");
    }
    return Value(sep);
  });
}

// cycler(a, b, ...): next() steps through the items, reset() starts over, current is the item
// the next call returns.
Value gCycler(Interpreter&, CallArgs& args) {
  if (args.positional.empty()) throw TemplateError::render("at least one item has to be provided");
  struct State {
    ValueList items;
    size_t position = 0;
  };
  // The closures below share this one State, so reset and current see every step that next makes.
  auto state = std::make_shared<State>();
  state->items = args.positional;
  ValueDict attrs;
  attrs.set(Value("next"), Value::callable("next", [state](Interpreter&, CallArgs&) -> Value {
              Value current = state->items[state->position];
              // Wraps round: with three items, position 2 goes back to 0. The check for an empty
              // argument list above keeps the modulus from being zero.
              state->position = (state->position + 1) % state->items.size();
              return current;
            }));
  attrs.set(Value("reset"), Value::callable("reset", [state](Interpreter&, CallArgs&) -> Value {
              state->position = 0;
              return Value::none();
            }));
  // The current item changes with the position, so it is computed on request. getAttribute calls
  // this hook only after the stored entries, next and reset, have failed to match.
  attrs.set(Value("__getattr__"),
            Value::callable("__getattr__", [state](Interpreter&, CallArgs& a) -> Value {
              if (!a.positional.empty() && a.positional[0].isString() &&
                  a.positional[0].asString() == "current")
                return state->items[state->position];
              return Value::undefined(
                  "'Cycler object' has no attribute '" +
                  (a.positional.empty() ? std::string() : toStr(a.positional[0])) + "'");
            }));
  return Value::object(std::move(attrs), false);
}

}  // namespace

const Scope& builtinGlobals() {
  // Built once, on first use. Interpreter::lookup consults this table last, so a template variable
  // or a caller's global named "range" hides the function.
  static const Scope globals = [] {
    Scope g;
    g["range"] = Value::callable("range", gRange);
    g["namespace"] = Value::callable("namespace", gNamespace);
    g["dict"] = Value::callable("dict", gDict);
    g["raise_exception"] = Value::callable("raise_exception", gRaise);
    g["strftime_now"] = Value::callable("strftime_now", gStrftimeNow);
    g["joiner"] = Value::callable("joiner", gJoiner);
    g["cycler"] = Value::callable("cycler", gCycler);
    return g;
  }();
  return globals;
}

}  // namespace corlith::jinja
