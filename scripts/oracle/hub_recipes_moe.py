"""Recipes of hub_fixtures.py for the expert (MoE) and hybrid / state-space families.

Each one departs from the family's defaults where a loader could silently fall back to them: a
rotary base that is not the default (and a scaling where the family has one), windows shorter
than the prompt (16 tokens), layer lists that are not the family's default pattern, and routing
that picks at least two experts per token (and one, where the family renormalises that single
weight). Where the family has classic keys of its own (the
layer pattern as an interval or a string, an older name for a count), the classic twin spells
them that way, so both readings are held to the same logits.

RECIPES go to tests/hub_folders/data/ through the driver (python scripts/oracle/hub_fixtures.py);
KNOWN to tests/hubmoe/data/ (python scripts/oracle/hub_recipes_moe.py), with the oracle venv.
"""
import copy

SMALL = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
             num_key_value_heads=2, vocab_size=256, max_position_embeddings=256,
             bos_token_id=1, eos_token_id=2, pad_token_id=0)

SLIDING, FULL, LINEAR = "sliding_attention", "full_attention", "linear_attention"
YARN = dict(factor=4.0, original_max_position_embeddings=8)


def small(**overrides):
    return dict(SMALL, **overrides)


def rope(theta, rope_type="default", **scaling):
    return dict(scaling, rope_type=rope_type, rope_theta=theta)


def classic(*renames):
    """The driver's classic twin, then the family's own classic spellings (functions of the
    config dict, applied in order)."""
    def rule(config):
        import hub_fixtures  # the driver; imported here, when it runs the recipes
        out = hub_fixtures.classic_config(config)
        for rename in renames:
            out = rename(copy.deepcopy(out))
        return out
    return rule


def interval_from_layer_types(config):
    """Qwen3-Next / Qwen3.5: the layer list as full_attention_interval (periodic lists only)."""
    text = config.get("text_config", config)
    kinds = text.pop("layer_types")
    n = len(kinds)
    for p in range(1, n + 1):
        if all((kinds[i] == FULL) == ((i + 1) % p == 0) for i in range(n)):
            text["full_attention_interval"] = p
            return config
    raise ValueError("layer_types is not periodic")


def experts_as_num_experts(config):
    config["num_experts"] = config.pop("num_local_experts")
    return config


def block_ff_dim(config):
    config["block_ff_dim"] = config.pop("intermediate_size")
    return config


def granite_kinds(config):
    names = {LINEAR: "mamba", FULL: "attention"}
    config["layer_types"] = [names[k] for k in config["layer_types"]]
    return config


def nemotron_pattern(config):
    letters = {LINEAR: "M", FULL: "*", "mlp": "-", "moe": "E"}
    kinds = config.pop("layers_block_type")
    config["hybrid_override_pattern"] = "".join(letters[k] for k in kinds)
    config["num_hidden_layers"] = len(kinds)
    return config


def glm_lite_first_dense(config):
    kinds = config.pop("mlp_layer_types")
    first = kinds.index("sparse")
    if kinds != ["dense"] * first + ["sparse"] * (len(kinds) - first):
        raise ValueError("mlp_layer_types is not dense layers then expert layers")
    config["first_k_dense_replace"] = first
    config["moe_layer_freq"] = 1
    return config


def qwen3_moe_config(**overrides):
    return small(head_dim=16, moe_intermediate_size=32, num_experts=4, num_experts_per_tok=2,
                 norm_topk_prob=True, **overrides)


def gated_delta(**overrides):
    return small(**dict(dict(head_dim=16, linear_num_key_heads=2, linear_num_value_heads=4,
                             linear_key_head_dim=8, linear_value_head_dim=8,
                             linear_conv_kernel_dim=4), **overrides))


def latent(**overrides):
    return small(hidden_size=64, num_key_value_heads=4, kv_lora_rank=16, qk_rope_head_dim=8,
                 qk_nope_head_dim=8, v_head_dim=8, moe_intermediate_size=16, **overrides)


def afmoe(**overrides):
    return small(**dict(dict(
        num_hidden_layers=3, head_dim=8, moe_intermediate_size=16, num_experts=4,
        num_shared_experts=1, num_dense_layers=1, layer_types=[SLIDING, FULL, SLIDING],
        sliding_window=6, route_scale=1.5, rope_parameters=rope(20000.0)), **overrides))


def mimo_v2_flash(**overrides):
    return small(**dict(dict(
        num_key_value_heads=1, head_dim=16, v_head_dim=8, moe_intermediate_size=16,
        n_routed_experts=4, sliding_window=6, rope_parameters={
            FULL: rope(50000.0, partial_rotary_factor=0.5),
            SLIDING: rope(2000.0, partial_rotary_factor=0.5)}), **overrides))


RECIPES = [
    # --- softmax-routed experts -----------------------------------------------------------
    {"name": "mixtral_base", "model_type": "mixtral", "seed": 101, "config": small(
        num_local_experts=4, num_experts_per_tok=2, rope_parameters=rope(20000.0))},
    {"name": "mixtral_window", "model_type": "mixtral", "seed": 102, "config": small(
        num_local_experts=4, num_experts_per_tok=2, sliding_window=6,
        rope_parameters=rope(20000.0))},
    {"name": "mixtral_head_dim", "model_type": "mixtral", "seed": 103, "config": small(
        head_dim=16, num_local_experts=4, num_experts_per_tok=3, rope_parameters=rope(20000.0))},
    {"name": "phimoe_base", "model_type": "phimoe", "seed": 104, "config": small(
        num_local_experts=4, num_experts_per_tok=2, rope_parameters=rope(20000.0))},
    {"name": "phimoe_no_attention_bias", "model_type": "phimoe", "seed": 109, "config": small(
        num_local_experts=4, num_experts_per_tok=2, attention_bias=False, lm_head_bias=False,
        rope_parameters=rope(20000.0))},
    {"name": "phimoe_long_rope", "model_type": "phimoe", "seed": 110, "config": small(
        num_local_experts=4, num_experts_per_tok=2, max_position_embeddings=64,
        rope_parameters=rope(20000.0, "longrope", original_max_position_embeddings=4,
                             long_factor=[1.0, 1.5, 2.5, 4.0], short_factor=[1.0, 1.1, 1.2, 1.3],
                             long_mscale=1.3, short_mscale=1.1))},
    {"name": "olmoe_base", "model_type": "olmoe", "seed": 105, "config": small(
        num_experts=4, num_experts_per_tok=2, norm_topk_prob=True,
        rope_parameters=rope(20000.0))},
    {"name": "olmoe_clip_qkv", "model_type": "olmoe", "seed": 106, "config": small(
        num_experts=4, num_experts_per_tok=2, clip_qkv=0.5, rope_parameters=rope(20000.0))},
    {"name": "qwen3_moe_sparse_step", "model_type": "qwen3_moe", "seed": 107,
     "classic": classic(experts_as_num_experts), "config": qwen3_moe_config(
         num_hidden_layers=3, decoder_sparse_step=2, mlp_only_layers=[2],
         rope_parameters=rope(30000.0))},
    {"name": "qwen3_moe_yarn", "model_type": "qwen3_moe", "seed": 108,
     "classic": classic(experts_as_num_experts), "config": qwen3_moe_config(
         rope_parameters=rope(30000.0, "yarn", **YARN))},

    # --- gated delta net hybrids ----------------------------------------------------------
    {"name": "qwen3_next_layer_list", "model_type": "qwen3_next", "seed": 111, "classic": False,
     "config": gated_delta(
         num_hidden_layers=3, layer_types=[FULL, LINEAR, LINEAR], num_experts=4,
         num_experts_per_tok=2, moe_intermediate_size=16, shared_expert_intermediate_size=16,
         decoder_sparse_step=1, rope_parameters=rope(20000.0, partial_rotary_factor=0.5))},
    {"name": "qwen3_next_interval", "model_type": "qwen3_next", "seed": 112,
     "classic": classic(interval_from_layer_types), "config": gated_delta(
         num_hidden_layers=4, layer_types=[LINEAR, FULL, LINEAR, FULL], num_experts=4,
         num_experts_per_tok=2, moe_intermediate_size=16, shared_expert_intermediate_size=16,
         decoder_sparse_step=1, mlp_only_layers=[1],
         rope_parameters=rope(20000.0, partial_rotary_factor=0.5))},
    # A prompt longer than the reference's 64-token chunks of the delta rule.
    {"name": "qwen3_next_long_prompt", "model_type": "qwen3_next", "seed": 118,
     "classic": False, "prompt_length": 80, "config": gated_delta(
         num_hidden_layers=2, layer_types=[LINEAR, FULL], num_experts=4,
         num_experts_per_tok=2, moe_intermediate_size=16, shared_expert_intermediate_size=16,
         decoder_sparse_step=1, rope_parameters=rope(20000.0, partial_rotary_factor=0.5))},
    {"name": "qwen3_5_text_layer_list", "model_type": "qwen3_5_text", "seed": 113,
     "classic": False, "config": gated_delta(
         num_hidden_layers=3, layer_types=[LINEAR, FULL, LINEAR],
         rope_parameters=rope(20000.0, partial_rotary_factor=0.5, mrope_section=[1, 1, 2]))},
    {"name": "qwen3_5_moe_text_layer_list", "model_type": "qwen3_5_moe_text",
     "model_class": "Qwen3_5MoeForCausalLM", "seed": 117, "classic": False,
     "config": gated_delta(
         num_hidden_layers=3, layer_types=[LINEAR, FULL, LINEAR], num_experts=4,
         num_experts_per_tok=2, moe_intermediate_size=16, shared_expert_intermediate_size=16,
         rope_parameters=rope(20000.0, partial_rotary_factor=0.5, mrope_section=[1, 1, 2]))},
    {"name": "qwen3_5_interval", "model_type": "qwen3_5",
     "model_class": "Qwen3_5ForConditionalGeneration", "seed": 115,
     "classic": classic(interval_from_layer_types), "config": dict(
         text_config=gated_delta(
             num_hidden_layers=4, layer_types=[LINEAR, FULL, LINEAR, FULL],
             rope_parameters=rope(20000.0, partial_rotary_factor=0.5, mrope_section=[1, 1, 2])),
         vision_config=dict(depth=1, hidden_size=16, intermediate_size=16, num_heads=2,
                            out_hidden_size=32, patch_size=4, temporal_patch_size=1,
                            spatial_merge_size=1, num_position_embeddings=16))},
    {"name": "qwen3_5_moe_interval", "model_type": "qwen3_5_moe",
     "model_class": "Qwen3_5MoeForConditionalGeneration", "seed": 114,
     "classic": classic(interval_from_layer_types), "config": dict(
         text_config=gated_delta(
             num_hidden_layers=2, layer_types=[LINEAR, FULL], num_experts=4, num_experts_per_tok=2,
             moe_intermediate_size=16, shared_expert_intermediate_size=16,
             rope_parameters=rope(20000.0, partial_rotary_factor=0.5, mrope_section=[1, 1, 2])),
         vision_config=dict(depth=1, hidden_size=16, intermediate_size=16, num_heads=2,
                            out_hidden_size=32, patch_size=4, temporal_patch_size=1,
                            spatial_merge_size=1, num_position_embeddings=16))},

    # --- latent attention and group-limited experts ---------------------------------------
    {"name": "deepseek_v2_lite", "model_type": "deepseek_v2", "seed": 121, "config": latent(
        q_lora_rank=None, n_routed_experts=4, n_shared_experts=1, num_experts_per_tok=2,
        first_k_dense_replace=1, rope_parameters=rope(20000.0))},
    {"name": "deepseek_v2_yarn", "model_type": "deepseek_v2", "seed": 122, "config": latent(
        q_lora_rank=16, n_routed_experts=4, n_shared_experts=1, num_experts_per_tok=2,
        first_k_dense_replace=0, n_group=2, topk_group=1, topk_method="group_limited_greedy",
        rope_parameters=rope(20000.0, "yarn", factor=4.0, original_max_position_embeddings=8,
                             mscale=1.0, mscale_all_dim=1.0))},
    {"name": "deepseek_v3_groups", "model_type": "deepseek_v3", "seed": 123, "config": latent(
        q_lora_rank=16, n_routed_experts=8, n_shared_experts=1, num_experts_per_tok=2,
        first_k_dense_replace=1, n_group=2, topk_group=1, routed_scaling_factor=2.0,
        rope_parameters=rope(20000.0))},
    {"name": "deepseek_v3_no_q_lora", "model_type": "deepseek_v3", "seed": 124, "config": latent(
        q_lora_rank=None, n_routed_experts=4, n_shared_experts=1, num_experts_per_tok=2,
        first_k_dense_replace=1, n_group=1, topk_group=1, rope_parameters=rope(20000.0))},
    {"name": "deepseek_v3_rope_halves", "model_type": "deepseek_v3", "seed": 134,
     "config": latent(
         q_lora_rank=16, n_routed_experts=4, n_shared_experts=1, num_experts_per_tok=2,
         first_k_dense_replace=1, n_group=1, topk_group=1, rope_interleave=False,
         rope_parameters=rope(20000.0))},
    {"name": "glm4_moe_partial", "model_type": "glm4_moe", "seed": 125, "config": small(
        head_dim=16, moe_intermediate_size=16, n_routed_experts=4, n_shared_experts=1,
        num_experts_per_tok=2, first_k_dense_replace=1, n_group=1, topk_group=1,
        use_qk_norm=True, rope_parameters=rope(20000.0, partial_rotary_factor=0.5))},
    {"name": "glm4_moe_lite_layer_list", "model_type": "glm4_moe_lite", "seed": 126,
     "classic": False, "config": latent(
         num_hidden_layers=3, q_lora_rank=16, n_routed_experts=4, n_shared_experts=1,
         num_experts_per_tok=2, mlp_layer_types=["sparse", "dense", "sparse"],
         rope_parameters=rope(20000.0))},
    {"name": "glm4_moe_lite_first_dense", "model_type": "glm4_moe_lite", "seed": 127,
     "classic": classic(glm_lite_first_dense), "config": latent(
         num_hidden_layers=3, q_lora_rank=16, n_routed_experts=4, n_shared_experts=1,
         num_experts_per_tok=2, mlp_layer_types=["dense", "sparse", "sparse"],
         rope_parameters=rope(20000.0))},
    {"name": "afmoe_window", "model_type": "afmoe", "seed": 129,
     "config": afmoe(num_experts_per_tok=2)},
    {"name": "mimo_v2_flash_layer_list", "model_type": "mimo_v2_flash", "seed": 130,
     "classic": False, "config": mimo_v2_flash(
         num_hidden_layers=3, num_experts_per_tok=2, layer_types=[SLIDING, FULL, SLIDING],
         mlp_layer_types=["sparse", "dense", "sparse"])},
    # One expert per token with norm_topk_prob: the reference divides the single weight by
    # itself, so every routed expert weighs the scaling factor.
    {"name": "deepseek_v3_single_expert", "model_type": "deepseek_v3", "seed": 135,
     "config": latent(
         q_lora_rank=16, n_routed_experts=8, n_shared_experts=1, num_experts_per_tok=1,
         first_k_dense_replace=1, n_group=2, topk_group=1, norm_topk_prob=True,
         routed_scaling_factor=2.0, rope_parameters=rope(20000.0))},
    {"name": "glm4_moe_single_expert", "model_type": "glm4_moe", "seed": 136, "config": small(
        head_dim=16, moe_intermediate_size=16, n_routed_experts=4, n_shared_experts=1,
        num_experts_per_tok=1, first_k_dense_replace=1, n_group=1, topk_group=1,
        norm_topk_prob=True, routed_scaling_factor=1.5,
        rope_parameters=rope(20000.0, partial_rotary_factor=0.5))},
    {"name": "glm4_moe_lite_single_expert", "model_type": "glm4_moe_lite", "seed": 137,
     "classic": classic(glm_lite_first_dense), "config": latent(
         q_lora_rank=16, n_routed_experts=4, n_shared_experts=1, num_experts_per_tok=1,
         norm_topk_prob=True, routed_scaling_factor=1.8, mlp_layer_types=["dense", "sparse"],
         rope_parameters=rope(20000.0))},
    {"name": "afmoe_single_expert", "model_type": "afmoe", "seed": 138,
     "config": afmoe(num_experts_per_tok=1)},
    {"name": "mimo_v2_flash_single_expert", "model_type": "mimo_v2_flash", "seed": 139,
     "classic": False, "config": mimo_v2_flash(
         num_hidden_layers=2, num_experts_per_tok=1, norm_topk_prob=True,
         routed_scaling_factor=1.5, layer_types=[SLIDING, FULL],
         mlp_layer_types=["sparse", "sparse"])},
    {"name": "gpt_oss_square_experts", "model_type": "gpt_oss", "seed": 131, "config": small(
        intermediate_size=16, head_dim=8, num_local_experts=4, num_experts_per_tok=2,
        layer_types=[FULL, SLIDING], sliding_window=6,
        rope_parameters=rope(20000.0, "yarn", factor=4.0, original_max_position_embeddings=8,
                             beta_fast=32.0, beta_slow=1.0, truncate=False))},
    # The published correction range (head 64, base 150000, 4096 positions) is 8.09 to 17.4:
    # rounded or not, the ramp differs.
    {"name": "gpt_oss_yarn_untruncated", "model_type": "gpt_oss", "seed": 133, "config": small(
        intermediate_size=16, head_dim=64, num_local_experts=4, num_experts_per_tok=2,
        layer_types=[FULL, FULL], max_position_embeddings=131072,
        rope_parameters=rope(150000.0, "yarn", factor=32.0, original_max_position_embeddings=4096,
                             beta_fast=32.0, beta_slow=1.0, truncate=False))},
    {"name": "gpt_oss_yarn_truncated", "model_type": "gpt_oss", "seed": 133, "config": small(
        intermediate_size=16, head_dim=64, num_local_experts=4, num_experts_per_tok=2,
        layer_types=[FULL, FULL], max_position_embeddings=131072,
        rope_parameters=rope(150000.0, "yarn", factor=32.0, original_max_position_embeddings=4096,
                             beta_fast=32.0, beta_slow=1.0, truncate=True))},
    {"name": "gpt_oss_wide_experts", "model_type": "gpt_oss", "seed": 132, "config": small(
        intermediate_size=48, head_dim=8, num_local_experts=4, num_experts_per_tok=2,
        layer_types=[SLIDING, SLIDING], sliding_window=6, rope_parameters=rope(20000.0))},

    # --- state-space hybrids ---------------------------------------------------------------
    {"name": "mamba2_base", "model_type": "mamba2", "seed": 141, "config": dict(
        hidden_size=32, num_hidden_layers=2, vocab_size=256, num_heads=8, head_dim=8,
        state_size=16, n_groups=2, conv_kernel=4, expand=2, chunk_size=8,
        bos_token_id=1, eos_token_id=2, pad_token_id=0)},
    {"name": "nemotron_h_block_list", "model_type": "nemotron_h", "seed": 142,
     "classic": classic(nemotron_pattern), "config": small(
         layers_block_type=[LINEAR, "moe", FULL, "mlp"], head_dim=8, mamba_num_heads=8,
         mamba_head_dim=8, ssm_state_size=16, n_groups=2, conv_kernel=4, chunk_size=8,
         moe_intermediate_size=16, moe_shared_expert_intermediate_size=16, n_routed_experts=4,
         n_shared_experts=1, num_experts_per_tok=2, n_group=1, topk_group=1)},
    {"name": "nemotron_h_single_expert", "model_type": "nemotron_h", "seed": 150,
     "classic": classic(nemotron_pattern), "config": small(
         layers_block_type=[LINEAR, "moe", FULL, "moe"], head_dim=8, mamba_num_heads=8,
         mamba_head_dim=8, ssm_state_size=16, n_groups=2, conv_kernel=4, chunk_size=8,
         moe_intermediate_size=16, moe_shared_expert_intermediate_size=16, n_routed_experts=4,
         n_shared_experts=1, num_experts_per_tok=1, n_group=1, topk_group=1,
         norm_topk_prob=True, routed_scaling_factor=2.0)},
    {"name": "granitemoehybrid_layer_list", "model_type": "granitemoehybrid", "seed": 143,
     "classic": classic(granite_kinds), "config": small(
         num_hidden_layers=3, layer_types=[LINEAR, FULL, LINEAR], num_local_experts=4,
         num_experts_per_tok=2, shared_intermediate_size=32, mamba_n_heads=8, mamba_d_head=8,
         mamba_d_state=16, mamba_n_groups=2, mamba_d_conv=4, mamba_chunk_size=8,
         embedding_multiplier=2.0, attention_multiplier=0.25, residual_multiplier=0.5,
         logits_scaling=4.0, position_embedding_type="rope", rope_parameters=rope(20000.0))},
    {"name": "falcon_h1_base", "model_type": "falcon_h1", "seed": 144, "config": small(
        head_dim=8, mamba_d_ssm=32, mamba_n_heads=4, mamba_d_head=8, mamba_d_state=16,
        mamba_n_groups=2, mamba_d_conv=4, mamba_chunk_size=8, rope_parameters=rope(20000.0))},
    {"name": "falcon_h1_gated_norm", "model_type": "falcon_h1", "seed": 148, "config": small(
        head_dim=8, mamba_d_ssm=32, mamba_n_heads=4, mamba_d_head=8, mamba_d_state=16,
        mamba_n_groups=2, mamba_d_conv=4, mamba_chunk_size=8, mamba_rms_norm=True,
        mamba_norm_before_gate=False, rope_parameters=rope(20000.0))},
    {"name": "falcon_h1_time_step_limit", "model_type": "falcon_h1", "seed": 149, "config": small(
        head_dim=8, mamba_d_ssm=32, mamba_n_heads=4, mamba_d_head=8, mamba_d_state=16,
        mamba_n_groups=2, mamba_d_conv=4, mamba_chunk_size=8, time_step_limit=[0.05, 0.3],
        rope_parameters=rope(20000.0))},
    {"name": "jamba_periods", "model_type": "jamba", "seed": 145, "config": small(
        num_hidden_layers=4, num_experts=4, num_experts_per_tok=2, attn_layer_period=2,
        attn_layer_offset=1, expert_layer_period=2, expert_layer_offset=0, mamba_d_state=8,
        mamba_d_conv=4, mamba_expand=2, mamba_dt_rank=4, use_mamba_kernels=False)},
    {"name": "lfm2_layer_list", "model_type": "lfm2", "seed": 146,
     "classic": classic(block_ff_dim), "config": small(
         num_hidden_layers=3, intermediate_size=96, block_multiple_of=16,
         layer_types=["conv", FULL, "conv"], norm_eps=1e-5, rope_parameters=rope(20000.0))},
    {"name": "lfm2_moe_layer_list", "model_type": "lfm2_moe", "seed": 147, "config": small(
        num_hidden_layers=3, moe_intermediate_size=16, num_experts=4, num_experts_per_tok=2,
        num_dense_layers=1, layer_types=[FULL, "conv", "conv"], norm_eps=1e-5,
        rope_parameters=rope(20000.0))},
]

# Folders that still differ from the reference for a fault filed on its own, or that the
# runtime refuses: written to tests/hubmoe/data/ (run this file), where tests/hubmoe holds each
# to its measured difference or its refusal, until it matches and moves to RECIPES.
KNOWN = [
    {"name": "minimax_layer_list", "model_type": "minimax", "seed": 128, "config": small(
        num_hidden_layers=3, head_dim=8, num_local_experts=4, num_experts_per_tok=2,
        layer_types=[LINEAR, FULL, LINEAR], block_size=4, rope_parameters=rope(20000.0))},
]


if __name__ == "__main__":
    import argparse
    import pathlib
    import hub_fixtures  # the driver, writing into this suite's folder instead
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=[], help="recipe names to write")
    args = parser.parse_args()
    hub_fixtures.DATA = pathlib.Path(__file__).resolve().parents[2] / "tests/hubmoe/data"
    for recipe in KNOWN:
        if not args.only or recipe["name"] in args.only:
            hub_fixtures.write_recipe(recipe)
