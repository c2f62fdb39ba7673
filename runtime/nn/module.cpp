/*
 * Keeps a tree of modules whose arrays can be listed, replaced, frozen and checked by dotted path.
 * Each module holds slots that point at its own array members and at its children; listings walk
 * these slots depth first and build names such as "layers.0.weight" on the way. An update matches
 * incoming arrays against the same names, checks them all, then writes through the slots and tells
 * the modules that observe updates. Freezing is a set of names kept per module, which only the
 * trainable listing consults. Failures surface as ModuleError values built by the factories here.
 */
#include "runtime/nn/module.h"

#include <cxxabi.h>
#include <mlx/dtype.h>
#include <mlx/transforms.h>
#include <mlx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace corlith::nn {

namespace {

std::string renderShape(const std::vector<int>& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(s[i]);
  }
  return out + "]";
}

std::vector<int> shapeOf(const mx::array& a) { return {a.shape().begin(), a.shape().end()}; }

std::string dtypeName(mx::Dtype t) {
  std::ostringstream s;
  s << t;
  return s.str();
}

enum class DtypeKind { floating, integer, boolean };
// Updates compare kinds, not exact dtypes: a float16 array may fill a float32 slot, an integer one
// may not. Bool is tested first because it would otherwise fall through to integer.
DtypeKind kindOf(mx::Dtype t) {
  if (t == mx::bool_) return DtypeKind::boolean;
  if (mx::issubdtype(t, mx::inexact)) return DtypeKind::floating;
  return DtypeKind::integer;
}

// The limit of nine digits keeps std::stoul, which callers run on the result, from going out of
// range. An empty piece is no index.
bool isIndex(const std::string& s) {
  return !s.empty() && s.size() < 10 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// __cxa_demangle returns a malloc'd buffer, hence std::free, which also accepts the null of a
// failed call; the mangled name is then used as it is. Only the part after the last "::" is kept:
// "corlith::nn::Linear" becomes "Linear".
std::string demangledName(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : mangled;
  std::free(d);
  auto colon = out.rfind("::");
  return colon == std::string::npos ? out : out.substr(colon + 2);
}

}  // namespace

// ---- ModuleError ---------------------------------------------------------------------------

ModuleError ModuleError::unhandledKeys(const std::vector<std::string>& keys) {
  std::string list;
  for (const auto& k : keys) {
    if (!list.empty()) list += ", ";
    list += k;
  }
  return ModuleError("Module", "unhandledKeys", {labelled("keys", "[" + list + "]")},
                     "Unhandled keys: " + list);
}

ModuleError ModuleError::keyNotFound(const std::string& key) {
  return ModuleError("Module", "keyNotFound", {labelled("key", quoted(key))},
                     "Key " + key + " not found in the weights");
}

ModuleError ModuleError::mismatchedShape(const std::string& key, const std::vector<int>& expected,
                                         const std::vector<int>& actual) {
  return ModuleError("Module", "mismatchedShape",
                     {labelled("key", quoted(key)), labelled("expected", renderShape(expected)),
                      labelled("actual", renderShape(actual))},
                     "Mismatched parameter " + key + " shape. Actual " + renderShape(actual) +
                         ", expected " + renderShape(expected));
}

ModuleError ModuleError::mismatchedDtype(const std::string& key, const std::string& expected,
                                         const std::string& actual) {
  return ModuleError(
      "Module", "mismatchedDtype",
      {labelled("key", quoted(key)), labelled("expected", quoted(expected)),
       labelled("actual", quoted(actual))},
      "Mismatched parameter " + key + " type. Actual " + actual + ", expected " + expected);
}

ModuleError ModuleError::quantizationFailed(const std::string& path, const std::string& reason) {
  ModuleError e("Module", "quantizationFailed",
                {labelled("path", quoted(path)), labelled("reason", quoted(reason))},
                "Cannot quantize " + path + ": " + reason);
  e.reason_ = reason;
  return e;
}

ModuleError ModuleError::moduleNotFound(const std::string& path) {
  return ModuleError("Module", "moduleNotFound", {labelled("path", quoted(path))},
                     "No module at " + path);
}

ModuleError ModuleError::incompatibleModule(const std::string& path, const std::string& expected) {
  return ModuleError("Module", "incompatibleModule",
                     {labelled("path", quoted(path)), labelled("expected", quoted(expected))},
                     "Module at " + path + " must be a " + expected);
}

// ---- paths ---------------------------------------------------------------------------------

std::vector<std::string> splitPath(std::string_view dotted) {
  // Empty pieces are kept: "a..b" gives "a", "", "b", and "a." gives "a", "". The <= in the loop
  // lets a trailing dot, or an empty path, yield its last empty piece.
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

std::string joinPath(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += '.';
  out += name;
  return out;
}

// ---- slots ---------------------------------------------------------------------------------

const mx::array* Module::ParameterSlot::get() const {
  // Exactly one of the two pointers is set by registerParameter. Null means an optional array that
  // is empty now; listings skip it, though the slot remains.
  if (required) return required;
  return optional->has_value() ? &**optional : nullptr;
}

// Const because the slot itself does not change: the value goes through the pointer into the
// owner's member.
void Module::ParameterSlot::set(const mx::array& value) const {
  if (required)
    *required = value;
  else
    *optional = value;
}

// The slot keeps the member's address and `this`, not a copy of the array, so neither the member
// nor the module may move while the slot is in use.
void Module::registerParameter(std::string name, mx::array& slot) {
  parameters_.push_back({std::move(name), &slot, nullptr, this});
}

void Module::registerParameter(std::string name, std::optional<mx::array>& slot) {
  parameters_.push_back({std::move(name), nullptr, &slot, this});
}

void Module::addChildSlot(ChildSlot slot) {
  // The slot arrives with a mangled type name; it is made readable once, here, for
  // incompatibleModule messages.
  slot.expectedType = demangledName(slot.expectedType.c_str());
  children_.push_back(std::move(slot));
}

std::string Module::typeName() const { return demangledName(typeid(*this).name()); }

// ---- listings ------------------------------------------------------------------------------

std::vector<std::pair<std::string, ModulePtr>> Module::children() const {
  // List elements are named by position and null ones are skipped without renumbering: with
  // element 1 null, a list "layers" of three gives "layers.0" and "layers.2".
  std::vector<std::pair<std::string, ModulePtr>> out;
  for (const auto& c : children_) {
    if (c.isList) {
      auto elements = c.elements();
      for (size_t i = 0; i < elements.size(); ++i)
        if (elements[i]) out.emplace_back(joinPath(c.name, std::to_string(i)), elements[i]);
    } else if (auto m = c.get()) {
      out.emplace_back(c.name, m);
    }
  }
  return out;
}

// A module's own arrays come before those of its children. The frozen check uses the local name,
// so each module in the walk filters by its own set.
void Module::collectParameters(const std::string& prefix, bool trainableOnly,
                               NamedArrays& out) const {
  for (const auto& p : parameters_) {
    if (trainableOnly && frozen_.count(p.name)) continue;
    if (auto* a = p.get()) out.emplace_back(joinPath(prefix, p.name), *a);
  }
  for (const auto& [key, child] : children())
    child->collectParameters(joinPath(prefix, key), trainableOnly, out);
}

// Gives the same names and order as parameters(), but with slots that can be written. The pointers
// lead into each module's parameters_ vector, so registering a parameter while they are held could
// leave them dangling.
void Module::collectSlots(const std::string& prefix,
                          std::vector<std::pair<std::string, const ParameterSlot*>>& out) const {
  for (const auto& p : parameters_)
    if (p.get()) out.emplace_back(joinPath(prefix, p.name), &p);
  for (const auto& [key, child] : children()) child->collectSlots(joinPath(prefix, key), out);
}

NamedArrays Module::parameters() const {
  NamedArrays out;
  collectParameters("", false, out);
  return out;
}

WeightMap Module::parameterMap() const {
  WeightMap out;
  // Where a name occurs twice, the later array wins.
  for (auto& [k, v] : parameters()) out.insert_or_assign(k, v);
  return out;
}

NamedArrays Module::trainableParameters() const {
  NamedArrays out;
  collectParameters("", true, out);
  return out;
}

NamedArrays Module::localParameters() const {
  NamedArrays out;
  for (const auto& p : parameters_)
    if (auto* a = p.get()) out.emplace_back(p.name, *a);
  return out;
}

// A parent is listed before its descendants, and the module the walk starts from is not listed at
// all.
void Module::collectModules(const std::string& prefix, bool leavesOnly,
                            std::vector<std::pair<std::string, ModulePtr>>& out) const {
  for (const auto& [key, child] : children()) {
    auto path = joinPath(prefix, key);
    bool leaf = child->children().empty();
    if (!leavesOnly || leaf) out.emplace_back(path, child);
    child->collectModules(path, leavesOnly, out);
  }
}

std::vector<std::pair<std::string, ModulePtr>> Module::namedModules() const {
  std::vector<std::pair<std::string, ModulePtr>> out;
  collectModules("", false, out);
  return out;
}

std::vector<std::pair<std::string, ModulePtr>> Module::leafModules() const {
  std::vector<std::pair<std::string, ModulePtr>> out;
  collectModules("", true, out);
  return out;
}

// A list takes two pieces of the path: "layers.3.mlp" reads "layers" and "3" together, then "mlp".
// A list without an index, an index past the end or an empty slot gives null, as does an unknown
// name.
ModulePtr Module::moduleAt(std::string_view path) const {
  const Module* current = this;
  ModulePtr found;
  auto pieces = splitPath(path);
  for (size_t i = 0; i < pieces.size(); ++i) {
    ModulePtr next;
    for (const auto& c : current->children_) {
      if (c.name != pieces[i]) continue;
      if (c.isList) {
        if (i + 1 >= pieces.size()) return nullptr;
        const auto& index = pieces[++i];
        if (!isIndex(index)) return nullptr;
        auto elements = c.elements();
        size_t n = std::stoul(index);
        if (n < elements.size()) next = elements[n];
      } else {
        next = c.get();
      }
      break;
    }
    if (!next) return nullptr;
    found = next;
    current = next.get();
  }
  return found;
}

// ---- changes -------------------------------------------------------------------------------

void Module::notifyUpdated(const WeightMap& weights) {
  // Observers are gathered before any callback runs, so the shared pointers keep them alive and
  // the set stays fixed even if a callback changes the tree.
  std::vector<std::pair<std::string, ModulePtr>> observers;
  for (auto& [path, module] : namedModules())
    if (module->observesUpdates()) observers.emplace_back(path + ".", module);
  auto notify = [&](Module& module, const std::string& prefix) {
    std::vector<std::string> keys;
    // The prefix ends in a dot, so "layers.1." does not match "layers.10.weight". Observers get
    // names relative to themselves, and one with no matching name is not called.
    for (const auto& [name, _] : weights)
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
        keys.push_back(name.substr(prefix.size()));
    if (!keys.empty()) module.parametersUpdated(keys);
  };
  if (observesUpdates()) notify(*this, "");
  for (auto& [prefix, module] : observers) notify(*module, prefix);
}

void Module::update(const WeightMap& weights, const UpdateVerification& verify) {
  if (!verify.notifyModules) return writeParameters(weights, verify);
  // Observers hear of the attempt whether it succeeds or not: a failed update may have been
  // meant to change their sources.
  struct Notify {
    Module& self;
    const WeightMap& weights;
    // Runs on normal return and while an exception unwinds. Destructors are noexcept by default,
    // so a parametersUpdated that throws would end the program.
    ~Notify() { self.notifyUpdated(weights); }
  } notify{*this, weights};
  writeParameters(weights, verify);
}

// Works in two passes: every check runs while `writes` is collected, and the arrays are assigned
// only afterwards. A ModuleError from any check therefore leaves all parameters as they were.
void Module::writeParameters(const WeightMap& weights, const UpdateVerification& verify) {
  std::vector<std::pair<std::string, const ParameterSlot*>> slots;
  collectSlots("", slots);
  std::unordered_map<std::string, const ParameterSlot*> byName;
  for (auto& [name, slot] : slots) byName.emplace(name, slot);

  if (verify.noUnusedKeys) {
    std::vector<std::string> unused;
    for (const auto& [name, _] : weights)
      if (!byName.count(name)) unused.push_back(name);
    if (!unused.empty()) {
      // Sorted so that the message does not depend on the map's iteration order.
      std::sort(unused.begin(), unused.end());
      throw ModuleError::unhandledKeys(unused);
    }
  }
  // Declaration order, so the first failing key is the same on every run.
  std::vector<std::pair<const ParameterSlot*, const mx::array*>> writes;
  for (const auto& [name, slot] : slots) {
    auto it = weights.find(name);
    if (it == weights.end()) {
      // The owner is asked with the slot's local name, not the full path, whether it can do
      // without this parameter.
      if (verify.allModelKeysSet && !slot->owner->acceptsMissingParameter(slot->name))
        throw ModuleError::keyNotFound(name);
      continue;
    }
    if (verify.shapeMismatch) {
      // get() cannot be null here, as collectSlots leaves out empty optionals. For the same reason
      // an array sent for an empty optional counts as an unused key.
      const mx::array& current = *slot->get();
      if (current.shape() != it->second.shape())
        throw ModuleError::mismatchedShape(name, shapeOf(current), shapeOf(it->second));
      if (kindOf(current.dtype()) != kindOf(it->second.dtype()))
        throw ModuleError::mismatchedDtype(name, dtypeName(current.dtype()),
                                           dtypeName(it->second.dtype()));
    }
    // Points into `weights`, which stays unchanged until the writes below are done.
    writes.emplace_back(slot, &it->second);
  }
  for (auto& [slot, value] : writes) slot->set(*value);
}

void Module::update(const NamedArrays& weights, const UpdateVerification& verify) {
  WeightMap map;
  for (const auto& [k, v] : weights) map.insert_or_assign(k, v);
  update(map, verify);
}

void Module::replaceModule(std::string_view path, ModulePtr replacement) {
  auto pieces = splitPath(path);
  std::string owner;
  // The slot is either "<owner>.<name>" or "<owner>.<list>.<index>".
  for (size_t cut = pieces.size(); cut-- > 0;) {
    std::string ownerPath;
    for (size_t i = 0; i < cut; ++i) ownerPath = joinPath(ownerPath, pieces[i]);
    Module* parent = const_cast<Module*>(this);
    ModulePtr keep;
    if (!ownerPath.empty()) {
      // Holds a reference so that the parent stays alive while its slot is changed.
      keep = moduleAt(ownerPath);
      if (!keep) continue;
      parent = keep.get();
    }
    std::vector<std::string> rest(pieces.begin() + cut, pieces.end());
    for (auto& c : parent->children_) {
      if (c.name != rest[0]) continue;
      if (!c.isList && rest.size() == 1) {
        if (!c.set(replacement))
          throw ModuleError::incompatibleModule(std::string(path), c.expectedType);
        parent->childReplaced(rest[0]);
        return;
      }
      if (c.isList && rest.size() == 2 && isIndex(rest[1])) {
        size_t index = std::stoul(rest[1]);
        // Once the list itself is found, a bad index ends the search instead of trying a shorter
        // owner. Lists are not extended here.
        if (index >= c.elements().size()) throw ModuleError::moduleNotFound(std::string(path));
        if (!c.setElement(index, replacement))
          throw ModuleError::incompatibleModule(std::string(path), c.expectedType);
        // The parent hears of the change under its local name, "layers.3", after the new child is
        // in place.
        parent->childReplaced(rest[0] + "." + rest[1]);
        return;
      }
    }
  }
  throw ModuleError::moduleNotFound(std::string(path));
}

// ---- training state ------------------------------------------------------------------------

void Module::train(bool mode) {
  // Sets the flag on modules in the tree now; a child put in later keeps its own.
  training_ = mode;
  for (auto& [_, child] : children()) child->train(mode);
}

void Module::applyFreeze(bool frozen, bool recurse,
                         const std::optional<std::vector<std::string>>& keys) {
  std::vector<std::string> names;
  if (keys) {
    names = *keys;
  } else {
    // Without keys, all registered names are taken, including optionals that are empty now, so one
    // filled later is already frozen.
    for (const auto& p : parameters_) names.push_back(p.name);
  }
  for (const auto& n : names) {
    bool known = std::any_of(parameters_.begin(), parameters_.end(),
                             [&](const ParameterSlot& p) { return p.name == n; });
    // Unknown names are passed over because the same keys go down the whole tree: "bias" may exist
    // in some modules and not in others.
    if (!known) continue;
    if (frozen)
      frozen_.insert(n);
    else
      frozen_.erase(n);
  }
  if (recurse)
    for (auto& [_, child] : children()) {
      // Goes through the children's public methods, not applyFreeze, so that overrides take part:
      // QuantizedLinear::unfreeze freezes its packed arrays again.
      if (frozen)
        child->freeze(recurse, keys);
      else
        child->unfreeze(recurse, keys);
    }
}

void Module::freeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  applyFreeze(true, recurse, keys);
}

void Module::unfreeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  applyFreeze(false, recurse, keys);
}

// Null stands for a module with no quantized form; Linear overrides this.
ModulePtr Module::toQuantized(int, int, const std::string&) const { return nullptr; }

void evalParameters(const Module& module) {
  std::vector<mx::array> arrays;
  for (auto& [_, a] : module.parameters()) arrays.push_back(a);
  // One eval for all arrays lets MLX compute work they share once.
  if (!arrays.empty()) mx::eval(arrays);
}

}  // namespace corlith::nn
