"""Recipes of hub_fixtures.py for settings a folder states that change what the reference
computes and that a loader could drop: an untied head, an optional bias, a window, an
activation or its limits, a rotary scaling, a logit cap, an embedding factor that only
rounds alike in one precision.
"""
from hub_recipes_dense import FULL, SLIDING, gemma, rope, small
from hub_recipes_moe import (YARN, afmoe, classic, gated_delta, granite_kinds, latent,
                             interval_from_layer_types, mimo_v2_flash, qwen3_moe_config)

LINEAR = "linear_attention"
SHORT = [1.0, 1.5, 2.0, 2.5]
LONG = [2.0, 3.0, 5.0, 8.0]


def nemotron_h(**overrides):
    return small(**dict(dict(
        layers_block_type=[LINEAR, "moe", FULL, "mlp"], head_dim=8, mamba_num_heads=8,
        mamba_head_dim=8, ssm_state_size=16, n_groups=2, conv_kernel=4, chunk_size=8,
        moe_intermediate_size=16, moe_shared_expert_intermediate_size=16, n_routed_experts=4,
        n_shared_experts=1, num_experts_per_tok=2, n_group=1, topk_group=1), **overrides))


def nemotron_pattern(config):
    from hub_recipes_moe import nemotron_pattern as rule
    return rule(config)


def mimo_window_size(config):
    """MiMo-V2-Flash's published checkpoints count the window without the query."""
    config["sliding_window_size"] = config.pop("sliding_window") - 1
    return config


def tie_embedding(config):
    """LFM2's published checkpoints name the tie flag tie_embedding."""
    config["tie_embedding"] = config.pop("tie_word_embeddings")
    return config


def gpt_oss(**overrides):
    return small(**dict(dict(
        intermediate_size=16, head_dim=8, num_local_experts=4, num_experts_per_tok=2,
        layer_types=[FULL, SLIDING], sliding_window=6, rope_parameters=rope(20000.0)), **overrides))


# Ministral 3 scales its queries by position (and needs these keys for it).
LLAMA4 = dict(llama_4_scaling_beta=0.1, original_max_position_embeddings=8)


def mistral3(**text):
    return dict(
        text_config=small(**dict(dict(model_type="ministral3", head_dim=8,
                                      rope_parameters=rope(20000.0, **LLAMA4)), **text)),
        vision_config=dict(model_type="pixtral", hidden_size=16, intermediate_size=32,
                           num_hidden_layers=1, num_attention_heads=2, head_dim=8,
                           image_size=28, patch_size=14),
        image_token_index=250, spatial_merge_size=1)


# 48 is no square: its root rounds differently in every precision.
GEMMA3_TEXT = gemma(hidden_size=48, num_hidden_layers=3, sliding_window=6, query_pre_attn_scalar=16,
                    layer_types=[SLIDING, FULL, SLIDING], final_logit_softcapping=12.0,
                    rope_parameters={FULL: rope(500000.0), SLIDING: rope(5000.0)})

RECIPES = [
    # --- Gemma -----------------------------------------------------------------------------
    {"name": "gemma3_text_softcap", "model_type": "gemma3_text", "seed": 201, "config": GEMMA3_TEXT},
    {"name": "gemma3_vision_softcap", "model_type": "gemma3", "seed": 202, "config_class": "Gemma3Config",
     "model_class": "Gemma3ForConditionalGeneration", "config": dict(
         text_config=dict(GEMMA3_TEXT, model_type="gemma3_text"),
         vision_config=dict(model_type="siglip_vision_model", hidden_size=16, intermediate_size=32,
                            num_hidden_layers=1, num_attention_heads=2, image_size=28, patch_size=14),
         mm_tokens_per_image=4, image_token_index=255, boi_token_index=253, eoi_token_index=254)},
    {"name": "gemma_untied", "model_type": "gemma", "seed": 203, "config": gemma(
        tie_word_embeddings=False, rope_parameters=rope(20000.0))},
    {"name": "gemma2_untied", "model_type": "gemma2", "seed": 204, "config": gemma(
        num_hidden_layers=3, sliding_window=6, query_pre_attn_scalar=16, final_logit_softcapping=3.0,
        tie_word_embeddings=False, rope_parameters=rope(20000.0))},

    # --- dense -----------------------------------------------------------------------------
    {"name": "mistral3_window", "model_type": "mistral3", "seed": 205, "config_class": "Mistral3Config",
     "model_class": "Mistral3ForConditionalGeneration", "config": mistral3(sliding_window=6)},
    {"name": "mistral3_linear", "model_type": "mistral3", "seed": 206, "config_class": "Mistral3Config",
     "model_class": "Mistral3ForConditionalGeneration", "config": mistral3(
         rope_parameters=rope(20000.0, "linear", factor=2.0, **LLAMA4))},
    {"name": "hunyuan_dense_linear", "model_type": "hunyuan_v1_dense", "seed": 207, "config": small(
        head_dim=8, rope_parameters=rope(30000.0, "linear", factor=2.0))},
    {"name": "hunyuan_dense_yarn", "model_type": "hunyuan_v1_dense", "seed": 208, "config": small(
        head_dim=8, rope_parameters=rope(30000.0, "yarn", factor=4.0, original_max_position_embeddings=8))},
    {"name": "hunyuan_dense_dynamic", "model_type": "hunyuan_v1_dense", "seed": 209, "config": small(
        head_dim=8, max_position_embeddings=8, rope_parameters=rope(30000.0, "dynamic", factor=2.0))},
    {"name": "cohere_longrope", "model_type": "cohere", "seed": 210, "config": small(
        logit_scale=0.5, rope_parameters=rope(30000.0, "longrope", short_factor=SHORT, long_factor=LONG,
                                              original_max_position_embeddings=8))},
    {"name": "cohere_untied", "model_type": "cohere", "seed": 211, "config": small(
        logit_scale=0.5, tie_word_embeddings=False, rope_parameters=rope(30000.0))},
    # The gated MLP's activation as "hidden_act" names it.
    {"name": "llama_gelu", "model_type": "llama", "seed": 224, "config": small(
        hidden_act="gelu", rope_parameters=rope(20000.0))},
    {"name": "qwen3_relu", "model_type": "qwen3", "seed": 225, "config": small(
        head_dim=16, hidden_act="relu", rope_parameters=rope(40000.0))},
    {"name": "cohere_gelu_tanh", "model_type": "cohere", "seed": 226, "config": small(
        logit_scale=0.5, hidden_act="gelu_pytorch_tanh", rope_parameters=rope(30000.0))},
    {"name": "starcoder2_no_bias", "model_type": "starcoder2", "seed": 212, "config": small(
        use_bias=False, sliding_window=6, rope_parameters=rope(30000.0))},

    # --- expert and hybrid -----------------------------------------------------------------
    {"name": "qwen3_moe_window", "model_type": "qwen3_moe", "seed": 213, "config": qwen3_moe_config(
        use_sliding_window=True, sliding_window=6, rope_parameters=rope(30000.0))},
    {"name": "phimoe_window", "model_type": "phimoe", "seed": 214, "config": small(
        num_local_experts=4, num_experts_per_tok=2, sliding_window=6, rope_parameters=rope(20000.0))},
    # The experts' activation as "hidden_act" names it.
    {"name": "phimoe_gelu_tanh", "model_type": "phimoe", "seed": 227, "init_scale": 3.0,
     "config": small(num_local_experts=4, num_experts_per_tok=2, hidden_act="gelu_pytorch_tanh",
                     rope_parameters=rope(20000.0))},
    # Routed experts' gates far past 100: their SiLU is not clipped.
    {"name": "deepseek_v3_large_activations", "model_type": "deepseek_v3", "seed": 240,
     "weight_scales": {r"mlp\.experts\.gate_up_proj": 400.0}, "config": latent(
         q_lora_rank=16, n_routed_experts=4, n_shared_experts=1, num_experts_per_tok=2,
         first_k_dense_replace=1, n_group=1, topk_group=1, rope_parameters=rope(20000.0))},
    {"name": "gpt_oss_swiglu_limit", "model_type": "gpt_oss", "seed": 215, "config": gpt_oss(
        swiglu_limit=0.5)},
    {"name": "gpt_oss_swiglu_alpha", "model_type": "gpt_oss", "seed": 216, "config": gpt_oss(
        swiglu_alpha=0.6)},
    {"name": "nemotron_h_silu", "model_type": "nemotron_h", "seed": 217,
     "classic": classic(nemotron_pattern), "config": nemotron_h(mlp_hidden_act="silu")},
    {"name": "nemotron_h_mamba_bias", "model_type": "nemotron_h", "seed": 218,
     "classic": classic(nemotron_pattern), "config": nemotron_h(use_bias=True)},
    {"name": "nemotron_h_latent_experts", "model_type": "nemotron_h", "seed": 219,
     "classic": classic(nemotron_pattern), "config": nemotron_h(moe_latent_size=8)},
    {"name": "mimo_v2_flash_window_size", "model_type": "mimo_v2_flash", "seed": 220,
     "classic": mimo_window_size, "config": mimo_v2_flash(
         num_hidden_layers=3, num_experts_per_tok=2, layer_types=[SLIDING, FULL, SLIDING],
         mlp_layer_types=["sparse", "dense", "sparse"])},
    {"name": "lfm2_untied", "model_type": "lfm2", "seed": 221, "classic": classic(tie_embedding),
     "config": small(num_hidden_layers=3, intermediate_size=96, block_multiple_of=16,
                     layer_types=["conv", FULL, "conv"], norm_eps=1e-5, tie_word_embeddings=False,
                     rope_parameters=rope(20000.0))},
    {"name": "lfm2_moe_untied", "model_type": "lfm2_moe", "seed": 222, "classic": classic(tie_embedding),
     "config": small(num_hidden_layers=3, moe_intermediate_size=16, num_experts=4,
                     num_experts_per_tok=2, num_dense_layers=1, layer_types=[FULL, "conv", "conv"],
                     norm_eps=1e-5, tie_word_embeddings=False, rope_parameters=rope(20000.0))},
    {"name": "afmoe_no_shared_experts", "model_type": "afmoe", "seed": 223,
     "config": afmoe(num_experts_per_tok=2, num_shared_experts=0)},
    # The hybrids' "hidden_act": their MLPs, experts and the mixers' convolution (the gates of
    # the scan and of the gated norms stay silu).
    {"name": "granitemoehybrid_dense_gelu_tanh", "model_type": "granitemoehybrid", "seed": 227,
     "classic": classic(granite_kinds), "config": small(
         num_hidden_layers=3, layer_types=[LINEAR, FULL, LINEAR], num_local_experts=0,
         shared_intermediate_size=32, hidden_act="gelu_pytorch_tanh", mamba_n_heads=8,
         mamba_d_head=8, mamba_d_state=16, mamba_n_groups=2, mamba_d_conv=4, mamba_chunk_size=8,
         embedding_multiplier=2.0, attention_multiplier=0.25, residual_multiplier=0.5,
         logits_scaling=4.0, position_embedding_type="rope", rope_parameters=rope(20000.0))},
    {"name": "qwen3_next_gelu_tanh", "model_type": "qwen3_next", "seed": 228,
     "classic": classic(interval_from_layer_types), "config": gated_delta(
         num_hidden_layers=4, layer_types=[LINEAR, FULL, LINEAR, FULL], num_experts=4,
         num_experts_per_tok=2, moe_intermediate_size=16, shared_expert_intermediate_size=16,
         decoder_sparse_step=1, mlp_only_layers=[1], hidden_act="gelu_pytorch_tanh",
         rope_parameters=rope(20000.0, partial_rotary_factor=0.5))},
    {"name": "jamba_relu", "model_type": "jamba", "seed": 229, "config": small(
        num_hidden_layers=4, num_experts=4, num_experts_per_tok=2, attn_layer_period=2,
        attn_layer_offset=1, expert_layer_period=2, expert_layer_offset=0, mamba_d_state=8,
        mamba_d_conv=4, mamba_expand=2, mamba_dt_rank=4, use_mamba_kernels=False,
        hidden_act="relu")},
    # Falcon-H1's rotary scaling, on a prompt past the original length.
    {"name": "falcon_h1_yarn", "model_type": "falcon_h1", "seed": 230, "config": small(
        head_dim=8, mamba_d_ssm=32, mamba_n_heads=4, mamba_d_head=8, mamba_d_state=16,
        mamba_n_groups=2, mamba_d_conv=4, mamba_chunk_size=8,
        rope_parameters=rope(20000.0, "yarn", **YARN))},
]
