"""The tiny looped language model's dimensions and the layout of its vocabulary.

The checkpoint writer (`lm`) and the training (`lm_training`) build the
same network from these values: the layer order and widths of the
release's Qwen3.5 text model at a tiny width, and where the music codes sit
among the token ids.
"""

WIDTH = 64
HEADS = 4
KV_HEADS = 2
HEAD_DIM = 32
INTERMEDIATE = 128
LINEAR_HEADS = 16
LINEAR_DIM = 8
CONV_KERNEL = 4
LAYER_TYPES = (["linear_attention"] * 3 + ["full_attention"]) * 6
CONTEXT = 24576
# the layers the taught model uses (all of them full attention); the others add nothing
ACTIVE_LAYERS = (3, 7, 19)
MUSIC_CODES = 32768
# A song's music counts down from code MUSIC_LONGEST - 1 to code 0 and then
# ends: 56 s, longer than the warm-up song's two windows, so that a song
# without a requested duration ends by its own marker and one with a shorter
# duration at its token limit. The run's codes have embeddings of a fixed
# sinusoidal form in which each code's predecessor is one rotation away, so
# the tiny model learns one step for all of them.
MUSIC_LONGEST = 1400

SPECIALS = ("<|endoftext|>", "<|im_start|>", "<|im_end|>", "<think>", "</think>")


def layer_shapes(kind):
    """{checkpoint name below the layer: shape} of one layer of `kind` ("full_attention" or linear)."""
    key_dim = value_dim = LINEAR_HEADS * LINEAR_DIM
    shapes = {"input_layernorm.weight": (WIDTH,), "post_attention_layernorm.weight": (WIDTH,),
              "mlp.gate_proj.weight": (INTERMEDIATE, WIDTH), "mlp.up_proj.weight": (INTERMEDIATE, WIDTH),
              "mlp.down_proj.weight": (WIDTH, INTERMEDIATE)}
    if kind == "full_attention":
        shapes.update({"self_attn.q_proj.weight": (HEADS * HEAD_DIM * 2, WIDTH),
                       "self_attn.k_proj.weight": (KV_HEADS * HEAD_DIM, WIDTH),
                       "self_attn.v_proj.weight": (KV_HEADS * HEAD_DIM, WIDTH),
                       "self_attn.o_proj.weight": (WIDTH, HEADS * HEAD_DIM),
                       "self_attn.q_norm.weight": (HEAD_DIM,), "self_attn.k_norm.weight": (HEAD_DIM,)})
    else:
        conv = 2 * key_dim + value_dim
        shapes.update({"linear_attn.in_proj_qkv.weight": (conv, WIDTH),
                       "linear_attn.in_proj_z.weight": (value_dim, WIDTH),
                       "linear_attn.in_proj_b.weight": (LINEAR_HEADS, WIDTH),
                       "linear_attn.in_proj_a.weight": (LINEAR_HEADS, WIDTH),
                       "linear_attn.conv1d.weight": (conv, 1, CONV_KERNEL),
                       "linear_attn.norm.weight": (LINEAR_DIM,),
                       "linear_attn.out_proj.weight": (WIDTH, value_dim),
                       "linear_attn.dt_bias": (LINEAR_HEADS,), "linear_attn.A_log": (LINEAR_HEADS,)})
    return shapes


def vocabulary_size(tokenizer):
    """The token ids of a tokenizer.json object: its learned vocabulary and its added tokens."""
    return len(tokenizer["model"]["vocab"]) + len(tokenizer["added_tokens"])


def first_music_id(tokenizer):
    """The id of code 0: the added tokens are the control tokens, then the music codes."""
    return len(tokenizer["model"]["vocab"]) + len(SPECIALS)
