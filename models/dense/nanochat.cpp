/*
 * Configures the shared dense decoder for NanoChat and supplies its own rotary layer, MLP and
 * weight renaming. The options carry factories that build a NanoChatRoPE and a NanoChatMLP. One
 * helper computes the frequencies both for the rotary constructor and for sanitize, which writes
 * them into a renamed checkpoint. The key names in the options, the names the modules register and
 * the targets of the renames must agree, or weights will not find their parameters.
 */
#include "models/dense/nanochat.h"

#include <mlx/fast.h>
#include <mlx/ops.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "runtime/loading/model_factory_error.h"

namespace corlith::nanochat {

namespace mx = mlx::core;

NanoChatConfiguration NanoChatConfiguration::decode(const JSONValue& json) {
  auto c = decodeDecoderRecord<NanoChatConfiguration>(json);
  checkDenseShape(c, c.headDim(), "hidden_size");
  // The optional alone cannot tell null from a missing key, so the raw object is asked; softcap()
  // needs the difference.
  const JSONValue* cap = json.asObject().find("final_logit_softcapping");
  c.finalLogitSoftcappingNull = cap && cap->isNull();
  // NanoChatMLP has the squared ReLU built in, so another activation must be refused here.
  if (c.hiddenAct != "relu2")
    throw ModelFactoryError::invalidConfiguration("Unsupported hidden_act: " + c.hiddenAct);
  return c;
}

std::optional<float> NanoChatConfiguration::softcap() const {
  // Null turns the cap off even though logitsSoftcap still holds a number; a missing key falls
  // through to that number.
  if (finalLogitSoftcappingNull) return std::nullopt;
  return finalLogitSoftcapping.value_or(logitsSoftcap);
}

JSONValue NanoChatConfiguration::encode() const { return encodeRecord(*this); }

namespace {

mx::array nanoChatFrequencies(int dimensions, float base) {
  int half = dimensions / 2;
  // With 4 dimensions and base 10000, half is 2 and c is about 4.605, giving −1 and −100. The
  // minus sign is what reverses the rotation.
  auto c = static_cast<float>(std::log(static_cast<double>(base)) / half);
  std::vector<float> values;
  for (int j = 0; j < half; ++j) values.push_back(-std::exp(static_cast<float>(j) * c));
  return mx::array(values.data(), {half}, mx::float32);
}

}  // namespace

NanoChatRoPE::NanoChatRoPE(int dimensions, float base)
    : dimensions(dimensions), freqs(nanoChatFrequencies(dimensions, base)) {
  registerParameter("freqs", freqs);
}

mx::array NanoChatRoPE::operator()(const mx::array& x, int offset) const {
  // The base stays empty because mx::fast::rope takes either a base or explicit frequencies, not
  // both.
  return mx::fast::rope(x, dimensions, false, std::nullopt, 1.0f, offset, freqs);
}

mx::array NanoChatRoPE::operator()(const mx::array& x, const mx::array& offsets) const {
  return mx::fast::rope(x, dimensions, false, std::nullopt, 1.0f, offsets, freqs);
}

NanoChatMLP::NanoChatMLP(int dimensions, int hiddenDimensions) {
  registerModule("c_fc", fc, std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false));
  registerModule("c_proj", proj, std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false));
}

mx::array NanoChatMLP::operator()(const mx::array& x) const {
  // The zero takes the input's type so that it does not promote half-precision activations. An
  // activation of −2 ends as 0 and one of 3 as 9.
  auto r = mx::maximum((*fc)(x), mx::array(0.0f, x.dtype()));
  return (*proj)(mx::multiply(r, r));
}

DenseTransformerOptions nanoChatOptions(const NanoChatConfiguration& c) {
  auto o = denseSizes(c, c.headDim());
  o.normKind = DenseNormKind::weightless;
  o.qkNorm = QKNormPlacement::afterRotation;
  o.normalizeEmbeddings = true;
  o.logitsSoftcap = c.softcap();
  o.qkvBias = o.oBias = c.attentionBias;
  o.keys.model = "transformer";
  o.keys.embedTokens = "wte";
  o.keys.layers = "h";
  o.keys.selfAttn = "attn";
  o.keys.qProj = "c_q";
  o.keys.kProj = "c_k";
  o.keys.vProj = "c_v";
  o.keys.oProj = "c_proj";
  // One module per layer: each loads its own frequencies.
  o.makeRope = [d = o.headDim, theta = c.ropeTheta](int) {
    return std::make_shared<NanoChatRoPE>(d, theta);
  };
  o.makeMLP = [e = c.hiddenSize, f = c.intermediateSize] {
    return std::make_shared<NanoChatMLP>(e, f);
  };
  return o;
}

NanoChatModel::NanoChatModel(const NanoChatConfiguration& configuration)
    : DenseTransformerModel(nanoChatOptions(configuration)), configuration(configuration) {}

WeightMap NanoChatModel::sanitize(WeightMap weights) {
  // This one key marks the other layout; without it the map goes back untouched and no frequencies
  // are added.
  if (!weights.count("model.embed_tokens.weight")) return weights;
  static const std::vector<std::pair<std::string, std::string>> renames = {
      {"model.embed_tokens.", "transformer.wte."},
      {"model.layers.", "transformer.h."},
      {".self_attn.q_proj.", ".attn.c_q."},
      {".self_attn.k_proj.", ".attn.c_k."},
      {".self_attn.v_proj.", ".attn.c_v."},
      {".self_attn.o_proj.", ".attn.c_proj."},
      {".mlp.fc1.", ".mlp.c_fc."},
      {".mlp.fc2.", ".mlp.c_proj."}};
  WeightMap out;
  for (auto& [key, value] : weights) {
    std::string name = key;
    // A key runs through every pair in turn, so "model.layers.3.self_attn.q_proj.weight" becomes
    // "transformer.h.3.attn.c_q.weight" in two steps.
    for (const auto& [from, to] : renames)
      if (auto at = name.find(from); at != std::string::npos) name.replace(at, from.size(), to);
    out.insert_or_assign(name, std::move(value));
  }
  auto freqs = nanoChatFrequencies(configuration.headDim(), configuration.ropeTheta);
  for (int i = 0; i < configuration.hiddenLayers; ++i)
    out.insert_or_assign("transformer.h." + std::to_string(i) + ".attn.rope.freqs", freqs);
  return out;
}

}  // namespace corlith::nanochat
