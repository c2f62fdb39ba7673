/*
 * Wraps a module-reading function in an MLX compiled graph that takes the module's arrays as extra
 * arguments. The first call creates the compiled function and binds it to that owner; each call
 * then appends the current arrays to the inputs and runs it. Segment caches hold one such trace
 * per stretch of a layer stack, and the schedule decides where the stretches begin and end. After
 * arrays or layers are replaced, the traces must be invalidated before the next call.
 */
#include "runtime/generation/compiled_trace.h"

#include <mlx/compile.h>

#include <atomic>

#include "platform/error/error.h"
#include "runtime/nn/module.h"

namespace corlith {

namespace mx = mlx::core;

namespace {
std::vector<nn::NamedArrays> collectArrays(const std::vector<nn::Module*>& modules) {
  std::vector<nn::NamedArrays> out;
  out.reserve(modules.size());
  for (auto* m : modules) out.push_back(m->parameters());
  return out;
}
}  // namespace

CompiledTrace::CompiledTrace(Body body, State state)
    : body_(std::move(body)),
      state_(state ? std::move(state)
                   : State([](nn::Module& owner) { return std::vector<nn::Module*>{&owner}; })),
      traces_(std::make_shared<std::atomic<int64_t>>(0)) {}

// True as soon as the compiled function object exists, which is slightly before its body is first
// traced.
bool CompiledTrace::isCompiled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return function_ != nullptr;
}

int64_t CompiledTrace::traceCount() const { return traces_->load(); }

CompiledTrace::Arrays CompiledTrace::operator()(nn::Module& owner, const Arrays& inputs) {
  std::shared_ptr<Function> function;
  std::vector<nn::Module*> modules;
  {
    std::lock_guard<std::mutex> guard(lock_);
    modules = state_(owner);
    if (function_) {
      if (tracedOwner_ != &owner)
        fatalError("CompiledTrace called with another owner than it was compiled for");
    } else {
      // The graph takes the inputs followed by every array of the state modules. While it is
      // traced, the modules hold the tracer arrays in place of their own, so the body's reads
      // of the weights become graph inputs rather than constants.
      nn::Module* ownerPtr = &owner;
      // Copies are captured instead of `this`, so a running graph does not depend on the trace
      // object. The owner is held by raw pointer and must outlive the graph.
      Body body = body_;
      State state = state_;
      auto traces = traces_;
      // Fixed at compile time: later calls must pass the same number of inputs, because everything
      // after them is read as module arrays.
      size_t inputCount = inputs.size();
      auto traced = [ownerPtr, body, state, traces, inputCount](const Arrays& arguments) {
        // This function runs only when MLX traces, not on each call, so the counter measures
        // traces.
        traces->fetch_add(1);
        auto modules = state(*ownerPtr);
        auto originals = collectArrays(modules);
        size_t next = inputCount;
        for (size_t m = 0; m < modules.size(); ++m) {
          nn::NamedArrays swapped = originals[m];
          // Must walk modules and names in the same order as the argument list built at the end of
          // the call. With 2 inputs and modules of 3 and 1 arrays, the first takes arguments 2..4
          // and the second argument 5.
          for (auto& [name, array] : swapped) array = arguments[next++];
          modules[m]->update(swapped, nn::UpdateVerification::substitution());
        }
        // A destructor does the restoring, so the modules get their real arrays back even when the
        // body throws.
        struct Restore {
          const std::vector<nn::Module*>& modules;
          const std::vector<nn::NamedArrays>& originals;
          ~Restore() {
            for (size_t m = 0; m < modules.size(); ++m)
              modules[m]->update(originals[m], nn::UpdateVerification::substitution());
          }
        } restore{modules, originals};
        Arrays own(arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(inputCount));
        return body(*ownerPtr, own);
      };
      // Not shapeless, so inputs of a new shape cause a new trace.
      function_ = std::make_shared<Function>(mx::compile(Function(traced), false));
      tracedOwner_ = &owner;
    }
    // The shared copy keeps the function alive if invalidate runs on another thread, and lets the
    // graph run outside the lock.
    function = function_;
  }
  Arrays arguments = inputs;
  for (const auto& named : collectArrays(modules))
    for (const auto& [name, array] : named) arguments.push_back(array);
  return (*function)(arguments);
}

mx::array CompiledTrace::operator()(nn::Module& owner, const mx::array& input) {
  Arrays out = (*this)(owner, Arrays{input});
  if (out.empty()) fatalError("CompiledTrace: the single-array form needs a body with a result");
  return out.front();
}

// Clearing the owner as well lets the next call compile for a different one. The trace count is
// not reset.
void CompiledTrace::invalidate() {
  std::lock_guard<std::mutex> guard(lock_);
  function_.reset();
  tracedOwner_ = nullptr;
}

std::vector<int> CompiledDecodeSegment::layerIndices() const {
  std::vector<int> out;
  if (attentionPostLayer) out.push_back(*attentionPostLayer);
  out.insert(out.end(), linearLayers.begin(), linearLayers.end());
  if (attentionPreLayer) out.push_back(*attentionPreLayer);
  return out;
}

// Each attention layer closes one segment and opens the next, so its index appears in both. Flags
// {true, true, false, true} give {none, [0, 1], 2} and {2, [3], none}; adjacent attention layers
// give a segment with no linear layers.
std::vector<CompiledDecodeSegment> CompiledDecodeSegment::schedule(
    const std::vector<bool>& linearLayers) {
  std::vector<CompiledDecodeSegment> segments;
  std::vector<int> pending;
  std::optional<int> previous;
  for (size_t i = 0; i < linearLayers.size(); ++i) {
    int index = static_cast<int>(i);
    if (linearLayers[i]) {
      pending.push_back(index);
    } else {
      segments.push_back({previous, pending, index});
      pending.clear();
      previous = index;
    }
  }
  segments.push_back({previous, pending, std::nullopt});
  return segments;
}

CompiledDecodeSegmentCache::CompiledDecodeSegmentCache(int count, State state, Body body) {
  if (count < 1) fatalError("CompiledDecodeSegmentCache needs at least one segment");
  for (int i = 0; i < count; ++i)
    traces_.push_back(std::make_unique<CompiledTrace>(
        [body, i](nn::Module& owner, const Arrays& inputs) { return body(owner, i, inputs); },
        [state, i](nn::Module& owner) { return state(owner, i); }));
}

int CompiledDecodeSegmentCache::compiledCount() const {
  int n = 0;
  for (const auto& t : traces_) n += t->isCompiled() ? 1 : 0;
  return n;
}

CompiledTrace& CompiledDecodeSegmentCache::trace(int segment) {
  if (segment < 0 || segment >= static_cast<int>(traces_.size()))
    fatalError("CompiledDecodeSegmentCache: segment index out of range");
  return *traces_[static_cast<size_t>(segment)];
}

CompiledDecodeSegmentCache::Arrays CompiledDecodeSegmentCache::operator()(nn::Module& owner,
                                                                          int segment,
                                                                          const Arrays& inputs) {
  return trace(segment)(owner, inputs);
}

void CompiledDecodeSegmentCache::invalidate() {
  for (auto& t : traces_) t->invalidate();
}

// Modules that hold no traces are skipped by the cast. Invalidating a trace twice has the same
// effect as once, so a module reached by both visits does no harm.
void invalidateCompiledTraces(nn::Module& module) {
  auto visit = [](nn::Module& m) {
    if (auto* holder = dynamic_cast<CompiledTraceHolding*>(&m))
      for (auto* trace : holder->compiledTraces()) trace->invalidate();
  };
  visit(module);
  for (auto& [path, child] : module.namedModules()) visit(*child);
}

}  // namespace corlith
