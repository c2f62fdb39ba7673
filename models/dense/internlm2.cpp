/*
 * Turns an InternLM2 record into options for the shared dense decoder and supplies a rotary layer
 * whose base depends on the sequence length. Decoding validates head width and scaling first,
 * because the rotary layer's constructor and base formula check neither. The position scale is
 * worked out once, while the options are built, so a bad linear factor fails during model
 * construction and not in a forward pass.
 */
#include "models/dense/internlm2.h"

#include <mlx/fast.h>
#include <mlx/ops.h>

#include <cmath>

#include "runtime/layers/rope.h"  // requirePositiveRoPEFactor
#include "runtime/loading/model_factory_error.h"

namespace corlith::internlm2 {

namespace mx = mlx::core;

InternLM2Configuration InternLM2Configuration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<InternLM2Configuration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size");
  // The dynamic exponent divides by width - 2.
  if (c.headDim() <= 2)
    throw DecodingError::dataCorrupted("hidden_size",
                                       "hidden_size / num_attention_heads must be greater than 2");
  // The presence of "factor" is checked here but not its value; ropeScale() rejects a linear
  // factor that is not a number. A "type" that is not a string gets the same error as an unknown
  // name.
  if (c.ropeScaling) {
    const auto& s = *c.ropeScaling;
    if (!s.count("factor") || !s.count("type"))
      throw DecodingError::dataCorrupted("rope_scaling",
                                         R"(rope_scaling must contain keys ["factor", "type"])");
    auto type = s.at("type").get<std::string>();
    if (!type || (*type != "linear" && *type != "dynamic"))
      throw DecodingError::dataCorrupted(
          "rope_scaling", "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
  }
  return c;
}

JSONValue InternLM2Configuration::encode() const { return encodeRecord(*this); }

// A linear factor of 4 gives 0.25, so position 100 turns as position 25. For "dynamic" the result
// is 1 and the factor's value goes unread.
float InternLM2Configuration::ropeScale() const {
  if (!ropeScaling) return 1.0f;
  auto type = ropeScaling->find("type"), factor = ropeScaling->find("factor");
  if (type == ropeScaling->end() || factor == ropeScaling->end()) return 1.0f;
  auto name = type->second.get<std::string>();
  if (!name || *name != "linear") return 1.0f;
  auto f = factor->second.asFloat();
  if (!f) throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  requirePositiveRoPEFactor("linear", *f);
  return 1.0f / *f;
}

Internlm2DynamicNTKScalingRoPE::Internlm2DynamicNTKScalingRoPE(int dims, int maxPositionEmbeddings,
                                                               bool traditional, float base,
                                                               float scale)
    : dims(dims),
      maxPositionEmbeddings(maxPositionEmbeddings),
      traditional(traditional),
      originalBase(base),
      scale(scale) {}

// At n equal to the trained length the ratio works out to 1 whatever the scale, so the base rises
// without a jump. With dims 64, trained length 32768, scale 1 and base 10000, n = 65536 gives
// ratio 2 and a base of 10000 · 2^(64/62), about 20452.
float Internlm2DynamicNTKScalingRoPE::base(int n) const {
  if (n <= maxPositionEmbeddings) return originalBase;
  float ratio =
      (scale * static_cast<float>(n)) / static_cast<float>(maxPositionEmbeddings) - (scale - 1.0f);
  return originalBase * std::pow(ratio, static_cast<float>(dims) / static_cast<float>(dims - 2));
}

mx::array Internlm2DynamicNTKScalingRoPE::operator()(const mx::array& x, int offset) const {
  return mx::fast::rope(x, dims, traditional, base(offset + x.shape(-2)), scale, offset);
}

mx::array Internlm2DynamicNTKScalingRoPE::operator()(const mx::array& x,
                                                     const mx::array& offsets) const {
  // item() forces evaluation, so the call waits for the offsets here. One base serves the whole
  // batch: offsets 10 and 40000 with one new token both use base(40001).
  int largest = mx::astype(mx::max(offsets), mx::int32).item<int>();
  return mx::fast::rope(x, dims, traditional, base(largest + x.shape(-2)), scale, offsets);
}

DenseTransformerOptions internLM2Options(const InternLM2Configuration& c) {
  auto o = denseSizes(c, c.headDim());
  o.qkvBias = o.oBias = c.bias;
  o.qkvProjection = QKVProjection::fusedGroupedPerKVHead;
  auto& k = o.keys;
  k.embedTokens = "tok_embeddings";
  k.lmHead = "output";
  k.selfAttn = "attention";
  k.qkvProj = "wqkv";
  k.oProj = "wo";
  k.mlp = "feed_forward";
  // The numbers do not follow gate, up, down: w2 is the down projection and w3 the up one.
  k.gateProj = "w1";
  k.downProj = "w2";
  k.upProj = "w3";
  k.inputNorm = "attention_norm";
  k.postAttentionNorm = "ffn_norm";
  o.makeRope = [c, scale = c.ropeScale()](int) {
    return std::make_shared<Internlm2DynamicNTKScalingRoPE>(c.headDim(), c.maxPositionEmbeddings,
                                                            c.ropeTraditional, c.ropeTheta, scale);
  };
  return o;
}

InternLM2Model::InternLM2Model(const InternLM2Configuration& configuration)
    : DenseTransformerModel(internLM2Options(configuration)) {}

WeightMap InternLM2Model::sanitize(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("attention.rope.inv_freq") != std::string::npos ? weights.erase(it)
                                                                        : std::next(it);
  return weights;
}

}  // namespace corlith::internlm2
