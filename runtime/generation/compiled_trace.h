// Decode-step pieces fused into compiled graphs, one per owning module object.
//
// A compiled graph would bake in whatever arrays it closes over, so the owner's arrays are
// passed to it as explicit inputs on every call: the graph reads the current weights, and
// changing them in place needs no recompilation. Replacing layers or arrays does: call
// invalidateCompiledTraces(model) afterwards.
//
//   CompiledTrace step([](nn::Module& owner, const std::vector<mx::array>& in) { ... });
//   auto out = step(block, {hidden});       // compiles on first use, then reuses the graph
#pragma once

#include <mlx/array.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corlith {

namespace nn {
class Module;
}

// Anything holding compiled graphs that must be dropped when the arrays they read change.
class CompiledTraceInvalidating {
 public:
  virtual ~CompiledTraceInvalidating() = default;
  virtual void invalidate() = 0;
};

// A module that stores traces; invalidateCompiledTraces finds them through this.
class CompiledTraceHolding {
 public:
  virtual ~CompiledTraceHolding() = default;
  virtual std::vector<CompiledTraceInvalidating*> compiledTraces() = 0;
};

class CompiledTrace : public CompiledTraceInvalidating {
 public:
  using Arrays = std::vector<mlx::core::array>;
  using State = std::function<std::vector<nn::Module*>(nn::Module& owner)>;
  using Body = std::function<Arrays(nn::Module& owner, const Arrays& inputs)>;

  // `state`: the modules whose arrays the body reads (default: the owner alone).
  explicit CompiledTrace(Body body, State state = {});
  CompiledTrace(const CompiledTrace&) = delete;
  CompiledTrace& operator=(const CompiledTrace&) = delete;

  bool isCompiled() const;
  // How many times the body was traced (first use, new shapes, after invalidation).
  int64_t traceCount() const;
  // Calling a compiled trace with another owner than the one it was compiled for is a
  // programming error.
  Arrays operator()(nn::Module& owner, const Arrays& inputs);
  mlx::core::array operator()(nn::Module& owner, const mlx::core::array& input);
  void invalidate() override;

 private:
  using Function = std::function<Arrays(const Arrays&)>;

  Body body_;
  State state_;
  mutable std::mutex lock_;
  std::shared_ptr<Function> function_;
  const nn::Module* tracedOwner_ = nullptr;
  std::shared_ptr<std::atomic<int64_t>> traces_;
};

// One layer-stack segment of a hybrid model's decode step: the output half of a full-attention
// layer, a run of linear-attention layers, and the input half of the next full-attention layer.
struct CompiledDecodeSegment {
  std::optional<int> attentionPostLayer;
  std::vector<int> linearLayers;
  std::optional<int> attentionPreLayer;

  // Where the per-linear-layer state arrays start among the inputs.
  int stateInputOffset() const { return attentionPostLayer ? 3 : 1; }
  // Where the attention input half's arrays start among the outputs.
  int attentionOutputOffset() const { return 2 * static_cast<int>(linearLayers.size()) + 1; }
  std::vector<int> layerIndices() const;
  bool operator==(const CompiledDecodeSegment&) const = default;

  // One flag per layer, true for linear attention; one segment more than attention layers.
  static std::vector<CompiledDecodeSegment> schedule(const std::vector<bool>& linearLayers);
};

class CompiledDecodeSegmentCache : public CompiledTraceInvalidating {
 public:
  using Arrays = CompiledTrace::Arrays;
  using State = std::function<std::vector<nn::Module*>(nn::Module& owner, int segment)>;
  using Body = std::function<Arrays(nn::Module& owner, int segment, const Arrays& inputs)>;

  CompiledDecodeSegmentCache(int count, State state, Body body);

  int compiledCount() const;
  Arrays operator()(nn::Module& owner, int segment, const Arrays& inputs);
  void invalidate() override;
  CompiledTrace& trace(int segment);

 private:
  std::vector<std::unique_ptr<CompiledTrace>> traces_;
};

// Drops every compiled graph stored in `module` or any module below it.
void invalidateCompiledTraces(nn::Module& module);

}  // namespace corlith
