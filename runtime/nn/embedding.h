// Token embeddings and their quantized form. `asLinear` is the tied output head: logits from
// hidden states through the embedding matrix.
#pragma once

#include <optional>
#include <string>

#include "runtime/nn/module.h"

namespace corlith::nn {

class Embedding : public Module {
 public:
  // weight [embeddingCount, dimensions], normal(0, 1) placeholder.
  Embedding(int embeddingCount, int dimensions);
  explicit Embedding(mx::array weight);

  // Rows of the table for integer ids of any shape: shape ids.shape + [dimensions].
  virtual mx::array operator()(const mx::array& ids) const;
  // x · weightᵀ: [..., dimensions] -> [..., embeddingCount].
  virtual mx::array asLinear(const mx::array& x) const;

  virtual int embeddingCount() const { return weight.shape(0); }
  virtual int dimensions() const { return weight.shape(-1); }

  bool isQuantizable() const override { return true; }
  ModulePtr toQuantized(int groupSize, int bits, const std::string& mode) const override;

  mx::array weight;
  // Set by loading when it leaves a float16/bfloat16 table (a quantized table's scales and
  // biases) as stored in a model it casts to float32 (precision.h): lookups widen their rows, so
  // the hidden states start in float32, and quantizing starts from the widened table.
  bool halfWeightKept = false;

 protected:
  struct NoRegistration {};
  Embedding(NoRegistration, mx::array weight);
};

class QuantizedEmbedding : public Embedding {
 public:
  QuantizedEmbedding(const Embedding& source, int groupSize, int bits,
                     const std::string& mode = "affine");
  QuantizedEmbedding(mx::array weight, mx::array scales, std::optional<mx::array> biases,
                     int groupSize, int bits, const std::string& mode = "affine");

  mx::array operator()(const mx::array& ids) const override;
  mx::array asLinear(const mx::array& x) const override;
  int dimensions() const override { return scales.shape(-1) * groupSize; }
  bool isQuantizable() const override { return false; }

  mx::array scales;
  std::optional<mx::array> biases;
  int groupSize;
  int bits;
  std::string mode;

 private:
  void registerAll();
};

}  // namespace corlith::nn
