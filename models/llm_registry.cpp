/*
 * Holds the table of text models known by a constant name and serves it as ready configurations.
 * The plain rows are turned into entries once, on first use, and the configuration list, the
 * shared registry and the lookup by name all draw on that one cached vector. Adding a model
 * therefore takes a new row and nothing else, unless it needs a setting that the row type has no
 * field for.
 */
#include "models/llm_registry.h"

#include "models/gemma/translate_gemma3_message_generator.h"
#include "runtime/tools/tool_call_format.h"

namespace corlith {

namespace {

// Prompts shared by several rows. The rows keep bare pointers to them, which string literals allow
// because they live as long as the program. The gemma2bQuantized and qwen205b4bit rows spell out
// their own text, as theirs begins in lower case and a constant from here would change it.
const char* const kSky = "Why is the sky blue?";
const char* const kFruit = "What is the difference between a fruit and a vegetable?";
const char* const kLettuce = "What is the difference between lettuce and cabbage?";
const char* const kHello = "Hello, how are you?";
const char* const kTranslate = "Translate the following text into Chinese: Hello, how are you?";
const char* const kSpain = "Tell me about the history of Spain.";
const char* const kQuaternions = "Explain quaternions.";
const char* const kMars = "What is the gravity on Mars and the moon?";

// One line of the table. The rows fill it by position, so reordering the fields, or inserting one
// before the end, shifts the values of existing rows.
struct Row {
  // The key that named() looks up. It is a label, not a description of the model: "phi4bit" stands
  // for a phi-2 repository.
  const char* constantName;
  // A std::string, unlike its neighbours, because the nanochat row joins an owner constant and a
  // suffix at run time; a bare pointer to that temporary would dangle.
  std::string id;
  // Must point to a string: entries() assigns it without the null test that extraEOS gets.
  const char* prompt;
  // Null means that the settings keep their default extra stop tokens.
  const char* extraEOS = nullptr;
  // When absent, the choice is left open: LLMModelFactory looks for a format in the conventions
  // registry, the folder and the model class only if the resolved configuration carries none.
  std::optional<ToolCallFormat> format = std::nullopt;
  // Makes entries() attach a message generator of its own to the row. The factory prefers a
  // generator set in the configuration to the one the model would choose.
  bool translateGemma = false;
};

std::vector<Row> rows() {
  const auto glm4 = ToolCallFormat::glm4;
  const auto lfm2 = ToolCallFormat::lfm2;
  // A row that sets a late field has to fill those before it: glm4_9b_4bit passes nullptr for the
  // extra token to reach its format, and the translategemma rows pass {} for an absent format to
  // reach the final true. Row order is also the order of entries() and all().
  return {
      {"codeLlama13b4bit", "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX",
       "func sortArray(_ array: [Int]) -> String { <FILL_ME> }"},
      {"deepSeekR1_7B_4bit", "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit",
       "Is 9.9 greater or 9.11?"},
      {"falconH1R7B", "tiiuae/Falcon-H1R-7B",
       "If the product of two numbers is 360 and their GCD is 6, what is their LCM?"},
      {"gemma2bQuantized", "mlx-community/quantized-gemma-2b-it",
       "what is the difference between lettuce and cabbage?"},
      {"gemma_2_2b_it_4bit", "mlx-community/gemma-2-2b-it-4bit", kLettuce},
      {"gemma_2_9b_it_4bit", "mlx-community/gemma-2-9b-it-4bit", kLettuce},
      {"gemma3_1B_qat_4bit", "mlx-community/gemma-3-1b-it-qat-4bit", kFruit, "<end_of_turn>"},
      {"gemma3n_E4B_it_lm_bf16", "mlx-community/gemma-3n-E4B-it-lm-bf16", kFruit, "<end_of_turn>"},
      {"gemma3n_E2B_it_lm_bf16", "mlx-community/gemma-3n-E2B-it-lm-bf16", kFruit, "<end_of_turn>"},
      {"gemma3n_E4B_it_lm_4bit", "mlx-community/gemma-3n-E4B-it-lm-4bit", kFruit, "<end_of_turn>"},
      {"gemma3n_E2B_it_lm_4bit", "mlx-community/gemma-3n-E2B-it-lm-4bit", kFruit, "<end_of_turn>"},
      {"gemma4_e4b_it_4bit", "mlx-community/gemma-4-e4b-it-4bit", kFruit, "<turn|>"},
      {"gemma4_e2b_it_4bit", "mlx-community/gemma-4-e2b-it-4bit", kFruit, "<turn|>"},
      {"translategemma_4b_it_4bit",
       "mlx-community/translategemma-4b-it-4bit",
       kHello,
       "<end_of_turn>",
       {},
       true},
      {"translategemma_4b_it_8bit",
       "mlx-community/translategemma-4b-it-8bit",
       kHello,
       "<end_of_turn>",
       {},
       true},
      {"translategemma_12b_it_4bit",
       "mlx-community/translategemma-12b-it-4bit",
       kHello,
       "<end_of_turn>",
       {},
       true},
      {"translategemma_12b_it_8bit",
       "mlx-community/translategemma-12b-it-8bit",
       kHello,
       "<end_of_turn>",
       {},
       true},
      {"translategemma_27b_it_4bit",
       "mlx-community/translategemma-27b-it-4bit",
       kHello,
       "<end_of_turn>",
       {},
       true},
      {"translategemma_27b_it_8bit",
       "mlx-community/translategemma-27b-it-8bit",
       kHello,
       "<end_of_turn>",
       {},
       true},
      {"hunyuan_mt_7b_4bit", "mlx-community/Hunyuan-MT-7B-4bit", kTranslate},
      {"hunyuan_mt_7b_8bit", "mlx-community/Hunyuan-MT-7B-8bit", kTranslate},
      {"hy_mt2_7b_4bit", "mlx-community/Hy-MT2-7B-4bit", kTranslate},
      {"hy_mt2_7b_8bit", "mlx-community/Hy-MT2-7B-8bit", kTranslate},
      {"granite3_3_2b_4bit", "mlx-community/granite-3.3-2b-instruct-4bit", ""},
      {"granite_4_0_h_tiny_4bit_dwq", "mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", ""},
      {"helium_1_2b_4bit", "mlx-community/helium-1-preview-2b-4bit", kSky},
      {"llama3_1_8B_4bit", "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", kFruit, "<|eot_id|>"},
      {"llama3_2_1B_4bit", "mlx-community/Llama-3.2-1B-Instruct-4bit", kFruit, "<|eot_id|>"},
      {"llama3_2_3B_4bit", "mlx-community/Llama-3.2-3B-Instruct-4bit", kFruit, "<|eot_id|>"},
      {"llama3_8B_4bit", "mlx-community/Meta-Llama-3-8B-Instruct-4bit", kFruit, "<|eot_id|>"},
      {"mistral7B4bit", "mlx-community/Mistral-7B-Instruct-v0.3-4bit",
       "Describe the Swift programming language."},
      {"mistralNeMo4bit", "mlx-community/Mistral-Nemo-Instruct-2407-4bit", kQuaternions},
      {"openelm270m4bit", "mlx-community/OpenELM-270M-Instruct", "Once upon a time there was"},
      {"phi3_5MoE", "mlx-community/Phi-3.5-MoE-instruct-4bit", kMars, "<|end|>"},
      {"phi3_5_4bit", "mlx-community/Phi-3.5-mini-instruct-4bit", kMars, "<|end|>"},
      {"phi4bit", "mlx-community/phi-2-hf-4bit-mlx", kSky},
      {"qwen205b4bit", "mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?",
       "<|im_end|>"},
      {"qwen2_5_7b", "mlx-community/Qwen2.5-7B-Instruct-4bit", kSky, "<|im_end|>"},
      {"qwen2_5_1_5b", "mlx-community/Qwen2.5-1.5B-Instruct-4bit", kSky, "<|im_end|>"},
      {"qwen3_0_6b_4bit", "mlx-community/Qwen3-0.6B-4bit", kSky, "<|im_end|>"},
      {"qwen3_1_7b_4bit", "mlx-community/Qwen3-1.7B-4bit", kSky, "<|im_end|>"},
      {"qwen3_4b_4bit", "mlx-community/Qwen3-4B-4bit", kSky, "<|im_end|>"},
      {"qwen3_8b_4bit", "mlx-community/Qwen3-8B-4bit", kSky, "<|im_end|>"},
      {"jina_reranker_v3_mlx", "jinaai/jina-reranker-v3-mlx", ""},
      {"qwen3MoE_30b_a3b_4bit", "mlx-community/Qwen3-30B-A3B-4bit", kSky, "<|im_end|>"},
      {"qwen3_5_2b_4bit", "mlx-community/Qwen3.5-2B-4bit", kSky, "<|im_end|>"},
      {"qwen3_6_27b_4bit", "mlx-community/Qwen3.6-27B-4bit", kSky, "<|im_end|>"},
      {"smolLM_135M_4bit", "mlx-community/SmolLM-135M-Instruct-4bit", kSpain},
      {"deepseek_r1_4bit", "mlx-community/DeepSeek-R1-4bit", kSpain},
      {"mimo_7b_sft_4bit", "mlx-community/MiMo-7B-SFT-4bit", kSky},
      {"glm4_9b_4bit", "mlx-community/GLM-4-9B-0414-4bit", kSky, nullptr, glm4},
      {"acereason_7b_4bit", "mlx-community/AceReason-Nemotron-7B-4bit", ""},
      {"bitnet_b1_58_2b_4t_4bit", "mlx-community/bitnet-b1.58-2B-4T-4bit", kSky},
      {"smollm3_3b_4bit", "mlx-community/SmolLM3-3B-4bit", kSky},
      {"ernie_45_0_3BPT_bf16_ft", "mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", kSky},
      {"lfm2_1_2b_4bit", "mlx-community/LFM2-1.2B-4bit", kSky, nullptr, lfm2},
      {"baichuan_m1_14b_instruct_4bit", "mlx-community/Baichuan-M1-14B-Instruct-4bit-ft", kSky},
      {"exaone_4_0_1_2b_4bit", "mlx-community/exaone-4.0-1.2b-4bit", kSky},
      {"lille_130m_bf16", "mlx-community/lille-130m-instruct-bf16", kSky},
      {"olmoe_1b_7b_0125_instruct_4bit", "mlx-community/OLMoE-1B-7B-0125-Instruct-4bit", kSky},
      {"olmo_2_1124_7B_Instruct_4bit", "mlx-community/OLMo-2-1124-7B-Instruct-4bit", kSky},
      {"ling_mini_2_2bit", "mlx-community/Ling-mini-2.0-2bit-DWQ", kSky},
      {"lfm2_8b_a1b_3bit_mlx", "mlx-community/LFM2-8B-A1B-3bit-MLX", "", nullptr, lfm2},
      {"nanochat_d20_mlx", std::string(LLMRegistry::nanochatOwner) + "/nanochat-d20-mlx", ""},
      {"gpt_oss_20b_MXFP4_Q8", "mlx-community/gpt-oss-20b-MXFP4-Q8", kSky},
      {"jamba_3b_4bit", "mlx-community/AI21-Jamba-Reasoning-3B-4bit", ""},
      {"nemotron_labs_diffusion_3b_4bit", "mlx-community/Nemotron-Labs-Diffusion-3B-4bit",
       kQuaternions},
  };
}

}  // namespace

const std::vector<KnownModel>& LLMRegistry::entries() {
  // A function-local static is initialised once, even with concurrent first callers, so the
  // returned reference stays valid and later calls build nothing. Should the initialiser throw,
  // the next call tries again.
  static const std::vector<KnownModel> all = [] {
    std::vector<KnownModel> out;
    // The loop keeps the temporary vector alive until it ends, so the reference to each row is
    // valid throughout the body.
    for (const auto& r : rows()) {
      // Fresh for each row, so an extra token or generator set for one model can't carry over to
      // the next.
      ModelSettings settings;
      settings.defaultPrompt = r.prompt;
      // Replaces the default with a single token, for example "<|im_end|>" for qwen3_4b_4bit.
      if (r.extraEOS) settings.extraEOSTokens = {r.extraEOS};
      settings.toolCallFormat = r.format;
      if (r.translateGemma)
        settings.messageGenerator = std::make_shared<TranslateGemma3MessageGenerator>();
      out.push_back(
          {r.constantName, ModelConfiguration::hub(r.id, "main", std::nullopt, settings)});
    }
    return out;
  }();
  return all;
}

// Copies the configurations and leaves the constant names behind. A caller may change the returned
// vector without touching the cached entries.
std::vector<ModelConfiguration> LLMRegistry::all() {
  std::vector<ModelConfiguration> out;
  for (const auto& e : entries()) out.push_back(e.configuration);
  return out;
}

std::shared_ptr<LLMRegistry> LLMRegistry::shared() {
  // This initialiser runs all() and through it entries(), so neither of them may call shared():
  // re-entering a static's initialisation is undefined behaviour.
  static const std::shared_ptr<LLMRegistry> registry = std::make_shared<LLMRegistry>(all());
  return registry;
}

// A linear scan with an exact, case-sensitive match, so "Qwen3_4b_4bit" finds nothing although
// "qwen3_4b_4bit" exists. If two rows had the same name, the earlier one would win. The result is
// a copy, and an unknown name gives an absent value, not an exception.
std::optional<KnownModel> LLMRegistry::named(const std::string& constantName) {
  for (const auto& e : entries())
    if (e.constantName == constantName) return e;
  return std::nullopt;
}

}  // namespace corlith
