"""Recipes of hub_fixtures.py for the dense, Gemma and reference families.

Each one departs from the family's defaults where a loader could silently fall back to them: a
rotary base that is not the default, a scaling, windows shorter than the prompt (16 tokens), layer
lists that are not the family's default pattern.
"""

SMALL = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
             num_key_value_heads=2, vocab_size=256, max_position_embeddings=256,
             bos_token_id=1, eos_token_id=2, pad_token_id=0)
# Gemma scales the embedding by sqrt(hidden_size): 64 keeps that exact in every precision.
GEMMA = dict(SMALL, hidden_size=64, head_dim=16)


def small(**overrides):
    return dict(SMALL, **overrides)


def gemma(**overrides):
    return dict(GEMMA, **overrides)


def rope(theta, rope_type="default", **scaling):
    return dict(scaling, rope_type=rope_type, rope_theta=theta)


YARN = dict(factor=4.0, original_max_position_embeddings=8)
LLAMA3 = dict(factor=8.0, low_freq_factor=1.0, high_freq_factor=4.0, original_max_position_embeddings=8)
SLIDING, FULL = "sliding_attention", "full_attention"


def bitnet_offline(model):
    """The layout of published BitNet checkpoints: every projection of the blocks becomes
    transformers' BitLinear, holding its float weights' ternary codes round(W / mean|W|) packed by
    transformers' pack_weights and the weight_scale it divides by, 1 / mean|W|; the head stays a
    float layer."""
    import torch
    import transformers
    from transformers.integrations.bitnet import pack_weights, replace_with_bitnet_linear

    quantization = transformers.BitNetQuantConfig(linear_class="bitlinear", quantization_mode="offline")
    floats = {name: (module.weight.detach().clone(), module.bias)
              for name, module in model.named_modules()
              if isinstance(module, torch.nn.Linear) and name != "lm_head"}
    replace_with_bitnet_linear(model, modules_to_not_convert=["lm_head"], quantization_config=quantization)
    for name, (weight, bias) in floats.items():
        layer = model.get_submodule(name)
        mean = weight.abs().mean().clamp(min=1e-5)
        layer.weight = pack_weights((weight / mean).round().clamp(-1, 1))
        layer.weight_scale = (1.0 / mean).reshape(1).to(torch.float32)
        if bias is not None:
            layer.bias = bias.detach().clone()
    model.config.quantization_config = quantization

RECIPES = [
    {"name": "llama_linear", "model_type": "llama", "seed": 1, "config": small(
        rope_parameters=rope(5000.0, "linear", factor=2.0))},
    {"name": "llama_llama3_tied", "model_type": "llama", "seed": 2, "config": small(
        tie_word_embeddings=True, rope_parameters=rope(50000.0, "llama3", **LLAMA3))},
    # Most of the weights in the tied embedding, as in small models with large vocabularies
    # (the converter's default recipe treats such an embedding apart).
    {"name": "llama_vocab_heavy_tied", "model_type": "llama", "seed": 227, "config": small(
        hidden_size=64, head_dim=16, num_hidden_layers=1, vocab_size=1024, tie_word_embeddings=True)},
    {"name": "llama_dynamic", "model_type": "llama", "seed": 3, "config": small(
        max_position_embeddings=8, rope_parameters=rope(10000.0, "dynamic", factor=2.0))},
    {"name": "llama_yarn", "model_type": "llama", "seed": 41, "config": small(
        rope_parameters=rope(10000.0, "yarn", beta_fast=16.0, beta_slow=2.0, **YARN))},
    # A prompt past the pretraining length rotates with the long factors and a scale from the
    # context ratio (no factor given) ...
    {"name": "llama_longrope", "model_type": "llama", "seed": 42, "config": small(
        rope_parameters=rope(10000.0, "longrope", short_factor=[1.0, 1.5, 2.0, 2.5],
                             long_factor=[2.0, 3.0, 5.0, 8.0], original_max_position_embeddings=8))},
    # ... one within it with the short factors, and a stated factor sets the scale.
    {"name": "llama_longrope_factor", "model_type": "llama", "seed": 43, "config": small(
        rope_parameters=rope(10000.0, "longrope", factor=3.0, short_factor=[1.0, 1.5, 2.0, 2.5],
                             long_factor=[2.0, 3.0, 5.0, 8.0], original_max_position_embeddings=32))},
    {"name": "mistral_window", "model_type": "mistral", "seed": 4, "config": small(
        sliding_window=6, rope_parameters=rope(20000.0))},
    # 300 greedy tokens past a window of 64: an 80-token prompt, then the rotating cache wraps
    # four times more.
    {"name": "mistral_window_generation", "model_type": "mistral", "seed": 40, "prompt_length": 80,
     "init_scale": 2.0, "greedy_tokens": 300, "config": small(
         hidden_size=64, intermediate_size=128, max_position_embeddings=512, sliding_window=64,
         rope_parameters=rope(20000.0))},
    {"name": "qwen2_base", "model_type": "qwen2", "seed": 5, "config": small(
        rope_parameters=rope(30000.0))},
    {"name": "qwen2_window", "model_type": "qwen2", "seed": 6, "config": small(
        num_hidden_layers=3, use_sliding_window=True, sliding_window=6, max_window_layers=1,
        rope_parameters=rope(30000.0))},
    {"name": "qwen2_yarn", "model_type": "qwen2", "seed": 7, "config": small(
        rope_parameters=rope(30000.0, "yarn", **YARN))},
    {"name": "qwen3_yarn", "model_type": "qwen3", "seed": 8, "config": small(
        head_dim=16, rope_parameters=rope(40000.0, "yarn", **YARN))},
    {"name": "qwen3_bias", "model_type": "qwen3", "seed": 9, "config": small(
        head_dim=16, attention_bias=True, rope_parameters=rope(40000.0))},
    {"name": "phi_partial", "model_type": "phi", "seed": 10, "config": small(
        num_key_value_heads=4, rope_parameters=rope(20000.0, partial_rotary_factor=0.5))},
    {"name": "phi_qk_layernorm", "model_type": "phi", "seed": 11, "config": small(
        num_key_value_heads=4, qk_layernorm=True, rope_parameters=rope(20000.0, partial_rotary_factor=0.5))},
    {"name": "phi3_longrope", "model_type": "phi3", "seed": 12, "config": small(
        original_max_position_embeddings=8, rope_parameters=rope(
            20000.0, "longrope", short_factor=[1.0, 1.5, 2.0, 2.5], long_factor=[2.0, 3.0, 4.0, 6.0],
            original_max_position_embeddings=8, partial_rotary_factor=1.0))},
    {"name": "phi3_window", "model_type": "phi3", "seed": 13, "config": small(
        sliding_window=6, rope_parameters=rope(20000.0))},
    {"name": "olmo2_base", "model_type": "olmo2", "seed": 14, "config": small(
        rope_parameters=rope(60000.0, "linear", factor=2.0))},
    {"name": "olmo3_layers", "model_type": "olmo3", "seed": 15, "config": small(
        num_hidden_layers=3, sliding_window=6, layer_types=[FULL, SLIDING, FULL],
        rope_parameters={FULL: rope(60000.0, "yarn", **YARN), SLIDING: rope(60000.0)})},
    {"name": "granite_multipliers", "model_type": "granite", "seed": 16, "config": small(
        embedding_multiplier=3.0, attention_multiplier=0.2, residual_multiplier=0.5,
        logits_scaling=2.0, rope_parameters=rope(70000.0))},
    {"name": "smollm3_nope", "model_type": "smollm3", "seed": 17, "config": small(
        num_hidden_layers=3, no_rope_layers=[1, 0, 1], rope_parameters=rope(80000.0))},
    {"name": "smollm3_yarn", "model_type": "smollm3", "seed": 18, "config": small(
        rope_parameters=rope(80000.0, "yarn", **YARN))},
    {"name": "apertus_llama3", "model_type": "apertus", "seed": 19, "config": small(
        rope_parameters=rope(90000.0, "llama3", **LLAMA3))},
    {"name": "gemma_base", "model_type": "gemma", "seed": 20, "config": gemma(
        rope_parameters=rope(20000.0))},
    {"name": "gemma2_window", "model_type": "gemma2", "seed": 21, "config": gemma(
        num_hidden_layers=3, sliding_window=6, query_pre_attn_scalar=16, attn_logit_softcapping=5.0,
        final_logit_softcapping=3.0, rope_parameters=rope(20000.0))},
    {"name": "gemma3_text_layers", "model_type": "gemma3_text", "seed": 22, "config": gemma(
        num_hidden_layers=4, sliding_window=6, query_pre_attn_scalar=16,
        layer_types=[SLIDING, FULL, FULL, SLIDING],
        rope_parameters={FULL: rope(500000.0, "linear", factor=4.0), SLIDING: rope(5000.0)})},
    {"name": "gemma3_text_periodic", "model_type": "gemma3_text", "seed": 23, "config": gemma(
        num_hidden_layers=4, sliding_window=6, query_pre_attn_scalar=16,
        layer_types=[SLIDING, FULL, SLIDING, FULL],
        rope_parameters={FULL: rope(500000.0), SLIDING: rope(5000.0)})},
    {"name": "gemma3_vision", "model_type": "gemma3", "seed": 24, "config_class": "Gemma3Config",
     "model_class": "Gemma3ForConditionalGeneration", "config": dict(
         text_config=gemma(model_type="gemma3_text", num_hidden_layers=3, sliding_window=6,
                           query_pre_attn_scalar=16, layer_types=[SLIDING, SLIDING, FULL],
                           rope_parameters={FULL: rope(200000.0), SLIDING: rope(3000.0)}),
         vision_config=dict(model_type="siglip_vision_model", hidden_size=16, intermediate_size=32,
                            num_hidden_layers=1, num_attention_heads=2, image_size=28, patch_size=14),
         mm_tokens_per_image=4, image_token_index=255, boi_token_index=253, eoi_token_index=254)},
    {"name": "starcoder2_window", "model_type": "starcoder2", "seed": 25, "config": small(
        sliding_window=6, rope_parameters=rope(30000.0))},
    {"name": "helium_base", "model_type": "helium", "seed": 26, "config": small(
        head_dim=8, rope_parameters=rope(30000.0))},
    {"name": "ernie4_5_base", "model_type": "ernie4_5", "seed": 27, "config": small(
        head_dim=8, rope_parameters=rope(30000.0))},
    {"name": "exaone4_pattern", "model_type": "exaone4", "seed": 28, "config": small(
        num_hidden_layers=4, sliding_window=6, sliding_window_pattern=4, rope_parameters=rope(30000.0))},
    {"name": "glm4_partial", "model_type": "glm4", "seed": 29, "config": small(
        head_dim=8, rope_parameters=rope(30000.0, partial_rotary_factor=0.5))},
    {"name": "cohere_base", "model_type": "cohere", "seed": 30, "config": small(
        logit_scale=0.5, rope_parameters=rope(30000.0))},
    {"name": "cohere_qk_norm", "model_type": "cohere", "seed": 31, "config": small(
        logit_scale=0.5, use_qk_norm=True, rope_parameters=rope(30000.0))},
    {"name": "bitnet_base", "model_type": "bitnet", "seed": 32, "config": small(
        rope_parameters=rope(30000.0))},
    {"name": "bitnet_packed", "model_type": "bitnet", "seed": 37, "convert": bitnet_offline,
     "config": small(rope_parameters=rope(30000.0))},
    # Biases join after the division; the tied head stays the embedding.
    {"name": "bitnet_packed_bias_tied", "model_type": "bitnet", "seed": 38, "convert": bitnet_offline,
     "config": small(attention_bias=True, tie_word_embeddings=True, rope_parameters=rope(10000.0))},
    {"name": "nanochat_base", "model_type": "nanochat", "seed": 33, "config": small(
        num_key_value_heads=4, rope_parameters=rope(30000.0))},
    {"name": "hunyuan_dense", "model_type": "hunyuan_v1_dense", "seed": 34, "config": small(
        head_dim=8, rope_parameters=rope(30000.0))},
    {"name": "gemma3n_text", "model_type": "gemma3n_text", "seed": 35, "model_class": "Gemma3nForCausalLM",
     "config": gemma(num_hidden_layers=4, sliding_window=6, layer_types=[SLIDING, FULL, SLIDING, FULL],
                     num_kv_shared_layers=2, vocab_size_per_layer_input=256, hidden_size_per_layer_input=8,
                     laurel_rank=4, altup_num_inputs=2, activation_sparsity_pattern=[0.0] * 4,
                     intermediate_size=[64] * 4,
                     rope_parameters={FULL: rope(400000.0), SLIDING: rope(4000.0)})},
    {"name": "gemma4_text", "model_type": "gemma4_text", "seed": 36, "model_class": "Gemma4ForCausalLM",
     "config": gemma(num_hidden_layers=4, sliding_window=6, layer_types=[SLIDING, FULL, SLIDING, FULL],
                     global_head_dim=32, vocab_size_per_layer_input=256, hidden_size_per_layer_input=8,
                     final_logit_softcapping=30.0,
                     rope_parameters={FULL: rope(400000.0, "proportional", partial_rotary_factor=0.25),
                                      SLIDING: rope(4000.0)})},
    # A null cap means logits without soft-capping.
    {"name": "gemma4_text_uncapped", "model_type": "gemma4_text", "seed": 37, "model_class": "Gemma4ForCausalLM",
     "config": gemma(num_hidden_layers=4, sliding_window=6, layer_types=[SLIDING, FULL, SLIDING, FULL],
                     global_head_dim=32, vocab_size_per_layer_input=256, hidden_size_per_layer_input=8,
                     final_logit_softcapping=None,
                     rope_parameters={FULL: rope(400000.0, "proportional", partial_rotary_factor=0.25),
                                      SLIDING: rope(4000.0)})},
    # Routed experts beside the dense MLP, with the exact GELU the folder names.
    {"name": "gemma4_text_moe", "model_type": "gemma4_text", "seed": 41, "model_class": "Gemma4ForCausalLM",
     "config": gemma(num_hidden_layers=4, sliding_window=6, layer_types=[SLIDING, FULL, SLIDING, FULL],
                     global_head_dim=32, vocab_size_per_layer_input=256, hidden_size_per_layer_input=8,
                     final_logit_softcapping=30.0, hidden_activation="gelu",
                     enable_moe_block=True, num_experts=4, top_k_experts=2, moe_intermediate_size=16,
                     rope_parameters={FULL: rope(400000.0, "proportional", partial_rotary_factor=0.25),
                                      SLIDING: rope(4000.0)})},
    # The last two layers attend over the keys and values of the last earlier layer of their
    # kind, with MLPs twice as wide; the full layers take their values from the keys.
    {"name": "gemma4_text_shared", "model_type": "gemma4_text", "seed": 42, "model_class": "Gemma4ForCausalLM",
     "config": gemma(num_hidden_layers=6, sliding_window=6,
                     layer_types=[SLIDING, FULL, SLIDING, FULL, SLIDING, FULL],
                     global_head_dim=32, num_global_key_value_heads=1, attention_k_eq_v=True,
                     num_kv_shared_layers=2, use_double_wide_mlp=True,
                     vocab_size_per_layer_input=256, hidden_size_per_layer_input=8,
                     final_logit_softcapping=30.0,
                     rope_parameters={FULL: rope(400000.0, "proportional", partial_rotary_factor=0.25),
                                      SLIDING: rope(4000.0)})},
    # Biases on every attention projection, K=V full layers (the values are the biased keys).
    {"name": "gemma4_text_bias", "model_type": "gemma4_text", "seed": 43, "model_class": "Gemma4ForCausalLM",
     "config": gemma(num_hidden_layers=4, sliding_window=6, layer_types=[SLIDING, FULL, SLIDING, FULL],
                     global_head_dim=32, attention_bias=True, attention_k_eq_v=True,
                     vocab_size_per_layer_input=256, hidden_size_per_layer_input=0,
                     final_logit_softcapping=30.0,
                     rope_parameters={FULL: rope(400000.0, "proportional", partial_rotary_factor=0.25),
                                      SLIDING: rope(4000.0)})},
    # The unified Gemma 4 has no per-layer inputs (and no experts): its configuration has no
    # such keys and its folders no such weights.
    {"name": "gemma4_unified", "model_type": "gemma4_unified", "seed": 38, "config_class": "Gemma4UnifiedConfig",
     "model_class": "Gemma4UnifiedForConditionalGeneration", "config": dict(
         text_config=gemma(model_type="gemma4_unified_text", num_hidden_layers=4, sliding_window=6,
                           layer_types=[SLIDING, FULL, SLIDING, FULL], global_head_dim=32,
                           final_logit_softcapping=30.0,
                           rope_parameters={FULL: rope(300000.0, "proportional", partial_rotary_factor=0.5),
                                            SLIDING: rope(3000.0)}),
         vision_config=dict(patch_size=2, pooling_kernel_size=1, mm_embed_dim=16, mm_posemb_size=4,
                            output_proj_dims=16),
         audio_config=dict(audio_embed_dim=8),
         image_token_id=250, video_token_id=251, audio_token_id=252, boi_token_id=253,
         eoi_token_id=254, boa_token_id=248, eoa_token_index=249)},
    {"name": "gemma4_unified_text", "model_type": "gemma4_unified_text", "seed": 39,
     "model_class": "Gemma4UnifiedForCausalLM",
     "config": gemma(num_hidden_layers=4, sliding_window=6, layer_types=[SLIDING, SLIDING, FULL, FULL],
                     global_head_dim=32, final_logit_softcapping=None,
                     rope_parameters={FULL: rope(200000.0, "proportional", partial_rotary_factor=0.25),
                                      SLIDING: rope(2000.0)})},
    # Without a window every layer rotates, whatever its kind (transformers needs the list then).
    {"name": "exaone4_windowless", "model_type": "exaone4", "seed": 40, "config": small(
        num_hidden_layers=3, sliding_window=None, layer_types=[FULL] * 3, rope_parameters=rope(30000.0))},
]
