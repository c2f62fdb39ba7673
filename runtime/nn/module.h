// The module layer: a tree of layers whose parameters are MLX arrays addressed by dotted names
// ("model.layers.0.self_attn.q_proj.weight"), as checkpoints name them.
//
// A module declares its parameters and children once, in its constructor, under their
// checkpoint keys; flattening, update, quantization, freezing and listing all walk that one
// declaration:
//
//   struct Attention : nn::Module {
//     std::shared_ptr<nn::Linear> qProj, oProj;
//     Attention(int d) {
//       registerModule("q_proj", qProj, std::make_shared<nn::Linear>(d, d, false));
//       registerModule("o_proj", oProj, std::make_shared<nn::Linear>(d, d, false));
//     }
//   };
//   struct Model : nn::Module {
//     std::vector<std::shared_ptr<Attention>> layers;   // "layers.0", "layers.1", ...
//     std::optional<mx::array> scale;                   // a parameter that may be absent
//     Model(int n) { registerModuleList("layers", layers); for (...) layers.push_back(...); }
//   };
//
// Children are held through std::shared_ptr slots so that replacement (for example a Linear
// swapped for its QuantizedLinear, which derives from it) writes straight into the member the
// forward pass reads. The registered slots are members of the module itself, so a module is
// neither copyable nor movable.
//
// Thread safety: a module tree is used by one operation at a time; nothing here locks.
#pragma once

#include <mlx/array.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace corlith::nn {

namespace mx = mlx::core;

// A flat map from dotted parameter name to array: the form of weight files.
using WeightMap = std::unordered_map<std::string, mx::array>;
// Parameters in declaration order (children after the module's own parameters, list elements
// in index order).
using NamedArrays = std::vector<std::pair<std::string, mx::array>>;

class Module;
using ModulePtr = std::shared_ptr<Module>;

class ModuleError : public Error {
 public:
  // A weight names no parameter of the tree.
  static ModuleError unhandledKeys(const std::vector<std::string>& keys);
  // A parameter of the tree received no weight.
  static ModuleError keyNotFound(const std::string& key);
  static ModuleError mismatchedShape(const std::string& key, const std::vector<int>& expected,
                                     const std::vector<int>& actual);
  // A floating parameter given integer data or the reverse (quantized vs. plain weights).
  static ModuleError mismatchedDtype(const std::string& key, const std::string& expected,
                                     const std::string& actual);
  // Replacement by path: no module there, or one the slot's type can't hold.
  static ModuleError moduleNotFound(const std::string& path);
  static ModuleError incompatibleModule(const std::string& path, const std::string& expected);
  // MLX refused the layer's quantization (a width not divisible by the group size, a bit
  // width the mode doesn't have).
  static ModuleError quantizationFailed(const std::string& path, const std::string& reason);

  // The MLX reason of quantizationFailed, empty for other cases.
  const std::string& reason() const { return reason_; }

 private:
  using Error::Error;
  std::string reason_;
};

// What `update` checks besides writing the arrays in.
struct UpdateVerification {
  bool noUnusedKeys = true;     // every weight names a parameter
  bool allModelKeysSet = true;  // every parameter receives a weight
  bool shapeMismatch = true;    // shapes equal and dtype kind (floating/integer/bool) equal
  // Tell the modules of the tree (parametersUpdated). Off only for a temporary swap of arrays
  // that is undone afterwards (compiled traces), which changes no weights.
  bool notifyModules = true;
  static UpdateVerification all() { return {}; }
  static UpdateVerification none() { return {false, false, false}; }
  static UpdateVerification substitution() { return {false, false, false, false}; }
};

class Module {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The class's own name, for messages ("Linear", "Attention").
  virtual std::string typeName() const;

  // --- listings -----------------------------------------------------------------------
  // Every parameter of the tree under its dotted name.
  NamedArrays parameters() const;
  WeightMap parameterMap() const;
  // Parameters not frozen.
  NamedArrays trainableParameters() const;
  // Only this module's own parameters, by local name.
  NamedArrays localParameters() const;
  // Direct children under their local key ("q_proj", "layers.0" for list elements).
  std::vector<std::pair<std::string, ModulePtr>> children() const;
  // Every module of the tree below this one (pre-order), with its dotted path.
  std::vector<std::pair<std::string, ModulePtr>> namedModules() const;
  // The modules without child modules, with their dotted paths.
  std::vector<std::pair<std::string, ModulePtr>> leafModules() const;
  // The module at a dotted path ("" is not a path: ask the tree itself), or nullptr.
  ModulePtr moduleAt(std::string_view path) const;

  // --- changes --------------------------------------------------------------------------
  // Writes the given arrays into the tree's parameters, checking as asked; on any failure
  // nothing is written. Errors name the failing key.
  void update(const WeightMap& weights,
              const UpdateVerification& verify = UpdateVerification::all());
  void update(const NamedArrays& weights,
              const UpdateVerification& verify = UpdateVerification::all());
  // Puts `replacement` into the slot at a dotted path; throws moduleNotFound or
  // incompatibleModule (a slot declared as shared_ptr<Linear> takes only Linear and its
  // subclasses).
  void replaceModule(std::string_view path, ModulePtr replacement);

  // Hooks for a module that keeps state derived from its parameters or children (a fused
  // projection built from child layers). `parametersUpdated` runs on every module of the tree
  // that observesUpdates(), after an update of it or an ancestor wrote its arrays or failed,
  // with the incoming keys below it, relative to it; never with none. `childReplaced` runs on
  // the module whose own slot replaceModule filled, with the slot's local key ("in_proj_z",
  // "layers.3"), after the replacement. Hooks must not throw: they may run while an update's
  // own error unwinds.
  virtual bool observesUpdates() const { return false; }
  virtual void parametersUpdated(const std::vector<std::string>& /*keys*/) {}
  virtual void childReplaced(const std::string& /*key*/) {}

  // Asked by a verifying update for each of this module's own parameters that the weights do
  // not supply (local name). True keeps the parameter's current value; the default false makes
  // the update fail with keyNotFound. For parameters a module holds but never reads in its
  // configuration.
  virtual bool acceptsMissingParameter(const std::string& /*localName*/) const { return false; }

  // --- training state -------------------------------------------------------------------
  // Sets the flag on the whole tree.
  void train(bool mode = true);
  bool training() const { return training_; }
  // Freezing is per parameter. With no keys: all local parameters. `recurse` applies the call
  // to every module of the tree, through each module's own (possibly overridden) freeze or
  // unfreeze; keys are then local names in each module. Names a module lacks are skipped.
  virtual void freeze(bool recurse = true,
                      const std::optional<std::vector<std::string>>& keys = {});
  virtual void unfreeze(bool recurse = true,
                        const std::optional<std::vector<std::string>>& keys = {});
  bool isFrozen(const std::string& localName) const { return frozen_.count(localName) != 0; }

  // --- quantization hook ----------------------------------------------------------------
  // Layers that have a quantized form return it (a new module; the receiver is unchanged).
  // The default: not quantizable.
  virtual ModulePtr toQuantized(int groupSize, int bits, const std::string& mode) const;
  virtual bool isQuantizable() const { return false; }

 protected:
  // Declarations, made once in the constructor. The slot must be a member of this module.
  void registerParameter(std::string name, mx::array& slot);
  // An optional parameter: absent means the module has no such parameter.
  void registerParameter(std::string name, std::optional<mx::array>& slot);

  // `initial` may be a subclass of the slot's type (a QuantizedLinear for a Linear slot).
  template <class T>
  void registerModule(std::string name, std::shared_ptr<T>& slot,
                      std::type_identity_t<std::shared_ptr<T>> initial = nullptr);
  template <class T>
  void registerModuleList(std::string name, std::vector<std::shared_ptr<T>>& slot);

 private:
  struct ParameterSlot {
    std::string name;
    mx::array* required = nullptr;
    std::optional<mx::array>* optional = nullptr;
    const Module* owner = nullptr;
    const mx::array* get() const;
    void set(const mx::array& value) const;
  };
  struct ChildSlot {
    std::string name;
    bool isList = false;
    std::string expectedType;
    // Single child: the module, or nullptr when the slot is empty.
    std::function<ModulePtr()> get;
    std::function<bool(ModulePtr)> set;
    // List child: the elements and a setter by index.
    std::function<std::vector<ModulePtr>()> elements;
    std::function<bool(size_t, ModulePtr)> setElement;
  };
  void collectParameters(const std::string& prefix, bool trainableOnly, NamedArrays& out) const;
  void collectModules(const std::string& prefix, bool leavesOnly,
                      std::vector<std::pair<std::string, ModulePtr>>& out) const;
  void applyFreeze(bool frozen, bool recurse, const std::optional<std::vector<std::string>>& keys);
  void collectSlots(const std::string& prefix,
                    std::vector<std::pair<std::string, const ParameterSlot*>>& out) const;
  void addChildSlot(ChildSlot slot);
  void notifyUpdated(const WeightMap& weights);
  void writeParameters(const WeightMap& weights, const UpdateVerification& verify);

  std::vector<ParameterSlot> parameters_;
  std::vector<ChildSlot> children_;
  std::set<std::string> frozen_;
  bool training_ = true;
};

// Dotted-name helpers.
std::vector<std::string> splitPath(std::string_view dotted);
std::string joinPath(std::string_view prefix, std::string_view name);

// Evaluates every parameter of the tree.
void evalParameters(const Module& module);

// --- template definitions -----------------------------------------------------------------

template <class T>
void Module::registerModule(std::string name, std::shared_ptr<T>& slot,
                            std::type_identity_t<std::shared_ptr<T>> initial) {
  static_assert(std::is_base_of_v<Module, T>, "children are modules");
  if (initial) slot = std::move(initial);
  ChildSlot c;
  c.name = std::move(name);
  c.expectedType = typeid(T).name();
  c.get = [&slot]() -> ModulePtr { return slot; };
  c.set = [&slot](ModulePtr m) {
    auto typed = std::dynamic_pointer_cast<T>(m);
    if (m && !typed) return false;
    slot = std::move(typed);
    return true;
  };
  addChildSlot(std::move(c));
}

template <class T>
void Module::registerModuleList(std::string name, std::vector<std::shared_ptr<T>>& slot) {
  static_assert(std::is_base_of_v<Module, T>, "children are modules");
  ChildSlot c;
  c.name = std::move(name);
  c.isList = true;
  c.expectedType = typeid(T).name();
  c.elements = [&slot]() {
    std::vector<ModulePtr> out(slot.begin(), slot.end());
    return out;
  };
  c.setElement = [&slot](size_t i, ModulePtr m) {
    auto typed = std::dynamic_pointer_cast<T>(m);
    if (i >= slot.size() || (m && !typed)) return false;
    slot[i] = std::move(typed);
    return true;
  };
  addChildSlot(std::move(c));
}

}  // namespace corlith::nn
