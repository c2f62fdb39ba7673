/*
 * Chooses and builds the text model for a configuration, keyed by its model type string.
 * textModelTypeTable() pairs each key with a creator, and LLMTypeRegistry::shared() wraps that
 * table in one registry for the process. A creator does its work only when called: it parses the
 * configuration text, decodes the family's own configuration type, validates it where that applies
 * and constructs the model from it. Most rows use the generic create(); "qwen3" has its own
 * function because its model class also depends on the architectures list.
 */
#include "models/model_type_table.h"

#include <type_traits>

#include "models/dense/apertus.h"
#include "models/dense/bitnet.h"
#include "models/dense/cohere.h"
#include "models/dense/ernie4_5.h"
#include "models/dense/exaone4.h"
#include "models/dense/glm4.h"
#include "models/dense/granite.h"
#include "models/dense/helium.h"
#include "models/dense/hunyuan.h"
#include "models/dense/internlm2.h"
#include "models/dense/lille130m.h"
#include "models/dense/mimo.h"
#include "models/dense/minicpm.h"
#include "models/dense/mistral3_text.h"
#include "models/dense/nanbeige.h"
#include "models/dense/nanochat.h"
#include "models/dense/olmo2.h"
#include "models/dense/olmo3.h"
#include "models/dense/openelm.h"
#include "models/dense/phi.h"
#include "models/dense/phi3.h"
#include "models/dense/smollm3.h"
#include "models/dense/starcoder2.h"
#include "models/gemma/gemma.h"
#include "models/gemma/gemma2.h"
#include "models/gemma/gemma3_text.h"
#include "models/gemma/gemma3n_text.h"
#include "models/gemma/gemma4_text.h"
#include "models/hybrid/baichuan_m1.h"
#include "models/hybrid/falcon_h1.h"
#include "models/hybrid/granite_moe_hybrid.h"
#include "models/hybrid/jamba.h"
#include "models/hybrid/lfm2.h"
#include "models/hybrid/lfm2_moe.h"
#include "models/hybrid/mamba2.h"
#include "models/hybrid/nemotron_h.h"
#include "models/hybrid/nemotron_labs_diffusion.h"
#include "models/hybrid/qwen35.h"
#include "models/hybrid/qwen3_next.h"
#include "models/jina_reranker_model.h"
#include "models/llama.h"
#include "models/moe/afmoe.h"
#include "models/moe/bailing_moe.h"
#include "models/moe/deepseek_v2.h"
#include "models/moe/deepseek_v3.h"
#include "models/moe/glm4_moe.h"
#include "models/moe/glm4_moe_lite.h"
#include "models/moe/gpt_oss.h"
#include "models/moe/mimo_v2_flash.h"
#include "models/moe/minimax.h"
#include "models/moe/mixtral.h"
#include "models/moe/olmoe.h"
#include "models/moe/phimoe.h"
#include "models/moe/qwen3_moe.h"
#include "models/qwen2.h"
#include "models/qwen3.h"
#include "platform/json/json.h"
#include "runtime/loading/configuration_layout.h"
#include "runtime/loading/model_factory_error.h"
#include "runtime/loading/record_decoding.h"

namespace corlith {

// Both kinds of creator below parse through this one function, so a change in how the text is
// normalised reaches every row of the table.
JSONValue readConfigurationJSON(const std::string& configuration) {
  return readNormalizedConfiguration(configuration);
}

// The body lives here and not in the header, so another source file cannot instantiate it for a
// new pair of types; a new family's row therefore belongs in this file.
template <class Config, class Model>
ModelTypeRegistry::Creator create() {
  // The lambda captures nothing, so creators can be copied freely and called repeatedly, and each
  // call decodes its own configuration and returns a new model. The declared return type converts
  // the concrete pointer to the LanguageModel one that all rows share.
  return [](const std::string& configuration) -> std::shared_ptr<LanguageModel> {
    Config config = Config::decode(readConfigurationJSON(configuration));
    // Decided at compile time: for a Config that does not derive from ModelConfigurationValidating
    // the call is discarded, so such a type need not have the method at all. Validation comes
    // before construction, so a configuration that throws here never reaches the model's
    // constructor.
    if constexpr (std::is_base_of_v<ModelConfigurationValidating, Config>)
      config.validateModelConfiguration();
    return std::make_shared<Model>(config);
  };
}

namespace {

// A one-field view of the configuration, used just to pick the class for "qwen3". It keeps the
// architectures list out of Qwen3Configuration, which is decoded separately from the same text.
struct ArchitectureConfiguration {
  std::vector<std::string> architectures;
  static constexpr auto codingFields() {
    return std::make_tuple(field("architectures", &ArchitectureConfiguration::architectures));
  }
};

}  // namespace

std::shared_ptr<LanguageModel> createQwen3CompatibleModel(const std::string& configuration) {
  // The text is parsed once for this list and again for the Qwen3 settings, so each decode works
  // on its own JSON value. An error in decoding the list surfaces before the Qwen3 settings are
  // looked at.
  auto architectures =
      decodeRecord<ArchitectureConfiguration>(readConfigurationJSON(configuration)).architectures;
  auto config = Qwen3Configuration::decode(readConfigurationJSON(configuration));
  // Called directly because this creator bypasses create(), which would otherwise do it. It stands
  // ahead of the branch so that neither model is built from settings that fail validation.
  config.validateModelConfiguration();
  // The name may stand anywhere in the list and must match exactly: ["Qwen3Model",
  // "JinaForRanking"] gives the reranker, while an empty list or one without that name falls
  // through to the plain Qwen3 model. Both classes take the same configuration.
  for (const auto& name : architectures)
    if (name == "JinaForRanking") return std::make_shared<JinaRerankerModel>(config);
  return std::make_shared<Qwen3Model>(config);
}

// Returns a fresh map on each call, so a caller may alter its copy without touching the registry
// that shared() has already built.
std::map<std::string, ModelTypeRegistry::Creator> textModelTypeTable() {
  // These six creators are named because each serves two keys, for example "llama" and "mistral",
  // or "qwen2" and "acereason". Changing one changes both of its rows; to let two such types
  // differ, give one of them its own create() call.
  auto llama = create<LlamaConfiguration, LlamaModel>();
  auto qwen2 = create<Qwen2Configuration, Qwen2Model>();
  auto gemma3 = create<Gemma3TextConfiguration, Gemma3TextModel>();
  auto gemma4 = create<Gemma4Configuration, Gemma4Model>();
  auto gemma4Text = create<Gemma4TextConfiguration, Gemma4TextModel>();
  auto gemma3n = create<Gemma3nTextConfiguration, Gemma3nTextModel>();
  // Keys must be spelled exactly as the model type is, which is why "lille-130m" has a hyphen and
  // "granitemoehybrid" no underscores. A key listed twice is no error in a std::map initializer:
  // just one of the rows survives, so check for an existing key before adding one.
  return {
      {"mistral", llama},
      {"llama", llama},
      {"qwen2", qwen2},
      {"qwen3", createQwen3CompatibleModel},
      {"acereason", qwen2},
      {"helium", create<helium::HeliumConfiguration, helium::HeliumModel>()},
      {"bitnet", create<bitnet::BitnetConfiguration, bitnet::BitnetModel>()},
      {"granite", create<granite::GraniteConfiguration, granite::GraniteModel>()},
      {"minicpm", create<minicpm::MiniCPMConfiguration, minicpm::MiniCPMModel>()},
      {"smollm3", create<smollm3::SmolLM3Configuration, smollm3::SmolLM3Model>()},
      {"mimo", create<mimo::MiMoConfiguration, mimo::MiMoModel>()},
      {"hunyuan_v1_dense", create<hunyuan::HunyuanConfiguration, hunyuan::HunyuanModel>()},
      {"ernie4_5", create<ernie45::Ernie45Configuration, ernie45::Ernie45Model>()},
      {"internlm2", create<internlm2::InternLM2Configuration, internlm2::InternLM2Model>()},
      {"phi", create<phi::PhiConfiguration, phi::PhiModel>()},
      {"phi3", create<phi3::Phi3Configuration, phi3::Phi3Model>()},
      {"starcoder2", create<starcoder2::Starcoder2Configuration, starcoder2::Starcoder2Model>()},
      {"cohere", create<cohere::CohereConfiguration, cohere::CohereModel>()},
      {"glm4", create<glm4::GLM4Configuration, glm4::GLM4Model>()},
      {"apertus", create<apertus::ApertusConfiguration, apertus::ApertusModel>()},
      {"nanbeige", create<nanbeige::NanbeigeConfiguration, nanbeige::NanbeigeModel>()},
      {"openelm", create<openelm::OpenElmConfiguration, openelm::OpenELMModel>()},
      {"nanochat", create<nanochat::NanoChatConfiguration, nanochat::NanoChatModel>()},
      {"lille-130m", create<lille130m::Lille130mConfiguration, lille130m::Lille130mModel>()},
      {"olmo2", create<olmo2::Olmo2Configuration, olmo2::Olmo2Model>()},
      {"olmo3", create<olmo3::Olmo3Configuration, olmo3::Olmo3Model>()},
      {"mistral3", create<mistral3::Mistral3TextConfiguration, mistral3::Mistral3TextModel>()},
      {"exaone4", create<exaone4::Exaone4Configuration, exaone4::Exaone4Model>()},
      {"gemma", create<GemmaConfiguration, GemmaModel>()},
      {"gemma2", create<Gemma2Configuration, Gemma2Model>()},
      {"gemma3", gemma3},
      {"gemma3_text", gemma3},
      {"gemma3n", gemma3n},
      {"gemma3n_text", gemma3n},
      {"gemma4", gemma4},
      {"gemma4_unified", gemma4},
      {"gemma4_text", gemma4Text},
      {"gemma4_unified_text", gemma4Text},
      {"qwen3_next", create<Qwen3NextConfiguration, Qwen3NextModel>()},
      {"mamba2", create<Mamba2Configuration, Mamba2Model>()},
      {"nemotron_h", create<NemotronHConfiguration, NemotronHModel>()},
      {"falcon_h1", create<FalconH1Configuration, FalconH1Model>()},
      {"deepseek_v2", create<DeepseekV2Configuration, DeepseekV2Model>()},
      {"deepseek_v3", create<DeepseekV3Configuration, DeepseekV3Model>()},
      {"afmoe", create<AfMoEConfiguration, AfMoEModel>()},
      {"bailing_moe", create<BailingMoEConfiguration, BailingMoEModel>()},
      {"glm4_moe", create<GLM4MoEConfiguration, GLM4MoEModel>()},
      {"glm4_moe_lite", create<GLM4MoELiteConfiguration, GLM4MoELiteModel>()},
      {"minimax", create<MiniMaxConfiguration, MiniMaxModel>()},
      {"nemotron_labs_diffusion",
       create<nld::NemotronLabsDiffusionConfiguration, nld::NemotronLabsDiffusionModel>()},
      {"qwen3_5_text", create<Qwen35TextConfiguration, Qwen35TextModel>()},
      {"qwen3_5", create<Qwen35Configuration, Qwen35Model>()},
      {"qwen3_5_moe", create<Qwen35Configuration, Qwen35MoEModel>()},
      // What the reference's causal-LM class writes for qwen3_5_moe: the text decoder alone.
      {"qwen3_5_moe_text", create<Qwen35Configuration, Qwen35MoEModel>()},
      {"mixtral", create<MixtralConfiguration, MixtralModel>()},
      {"phimoe", create<PhiMoEConfiguration, PhiMoEModel>()},
      {"olmoe", create<OlmoEConfiguration, OlmoEModel>()},
      {"gpt_oss", create<gptoss::GPTOSSConfiguration, gptoss::GPTOSSModel>()},
      {"mimo_v2_flash", create<mimov2::MiMoV2FlashConfiguration, mimov2::MiMoV2FlashModel>()},
      {"qwen3_moe", create<Qwen3MoEConfiguration, Qwen3MoEModel>()},
      {"lfm2", create<Lfm2Configuration, Lfm2Model>()},
      {"lfm2_moe", create<Lfm2MoeConfiguration, Lfm2MoeModel>()},
      {"jamba", create<JambaConfiguration, JambaModel>()},
      {"granitemoehybrid", create<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>()},
      {"baichuan_m1", create<BaichuanM1Configuration, BaichuanM1Model>()},
  };
}

std::shared_ptr<ModelTypeRegistry> LLMTypeRegistry::shared() {
  // A function-local static is initialised by the first caller while concurrent callers wait.
  // Later calls return the same registry without rebuilding the table.
  static const std::shared_ptr<ModelTypeRegistry> registry =
      std::make_shared<ModelTypeRegistry>(textModelTypeTable());
  return registry;
}

}  // namespace corlith
