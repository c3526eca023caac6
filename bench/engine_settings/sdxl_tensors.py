#!/usr/bin/env python3
# Writes the tensor list of a model shaped like SDXL base (UNet with levels 320/640/1280,
# transformer depths 0/2/10 and 2048-wide context, CLIP-L and the 1280-wide CLIP-G text
# encoders, the 4-channel KL autoencoder) in the form tools/gguf-zero reads: one tensor per
# line, name, dims in ggml order (innermost first), type. Names follow the engine's own
# (cond_stage_model.1 marks the second text encoder, which makes the engine treat it as SDXL).
#
#   python3 sdxl_tensors.py > sdxl-tensors.tsv
import sys

out = []


def t(name, dims, typ=None):
    # weights of two or more dimensions in f16, vectors in f32, as the checkpoints ship them
    if typ is None:
        typ = "f16" if len(dims) >= 2 else "f32"
    out.append(f"{name}\t{','.join(str(d) for d in dims)}\t{typ}")


def conv(p, cin, cout, k=3):
    t(p + ".weight", [k, k, cin, cout])
    t(p + ".bias", [cout])


def lin(p, cin, cout, bias=True):
    t(p + ".weight", [cin, cout])
    if bias:
        t(p + ".bias", [cout])


def norm(p, c):
    t(p + ".weight", [c])
    t(p + ".bias", [c])


# ---- UNet ----
U = "model.diffusion_model."
EMB = 1280
CTX = 2048


def resblock(p, cin, cout):
    norm(p + ".in_layers.0", cin)
    conv(p + ".in_layers.2", cin, cout)
    lin(p + ".emb_layers.1", EMB, cout)
    norm(p + ".out_layers.0", cout)
    conv(p + ".out_layers.3", cout, cout)
    if cin != cout:
        conv(p + ".skip_connection", cin, cout, k=1)


def transformer(p, c, depth):
    norm(p + ".norm", c)
    conv(p + ".proj_in", c, c, k=1)
    conv(p + ".proj_out", c, c, k=1)
    for d in range(depth):
        b = f"{p}.transformer_blocks.{d}"
        for a, kv in (("attn1", c), ("attn2", CTX)):
            lin(f"{b}.{a}.to_q", c, c, bias=False)
            lin(f"{b}.{a}.to_k", kv, c, bias=False)
            lin(f"{b}.{a}.to_v", kv, c, bias=False)
            lin(f"{b}.{a}.to_out.0", c, c)
        lin(f"{b}.ff.net.0.proj", c, c * 8)
        lin(f"{b}.ff.net.2", c * 4, c)
        for n in ("norm1", "norm2", "norm3"):
            norm(f"{b}.{n}", c)


lin(U + "time_embed.0", 320, EMB)
lin(U + "time_embed.2", EMB, EMB)
lin(U + "label_emb.0.0", 2816, EMB)
lin(U + "label_emb.0.2", EMB, EMB)
conv(U + "input_blocks.0.0", 4, 320)
levels = [(320, 0), (640, 2), (1280, 10)]
skips = [320]
ch = 320
i = 1
for li, (c, depth) in enumerate(levels):
    for _ in range(2):
        resblock(f"{U}input_blocks.{i}.0", ch, c)
        ch = c
        if depth:
            transformer(f"{U}input_blocks.{i}.1", c, depth)
        skips.append(ch)
        i += 1
    if li < len(levels) - 1:
        conv(f"{U}input_blocks.{i}.0.op", ch, ch)
        skips.append(ch)
        i += 1
resblock(U + "middle_block.0", 1280, 1280)
transformer(U + "middle_block.1", 1280, 10)
resblock(U + "middle_block.2", 1280, 1280)
o = 0
for li, (c, depth) in reversed(list(enumerate(levels))):
    for j in range(3):
        resblock(f"{U}output_blocks.{o}.0", ch + skips.pop(), c)
        ch = c
        if depth:
            transformer(f"{U}output_blocks.{o}.1", c, depth)
        if li > 0 and j == 2:
            conv(f"{U}output_blocks.{o}.{2 if depth else 1}.conv", c, c)
        o += 1
norm(U + "out.0", 320)
conv(U + "out.2", 320, 4)

# ---- text encoders ----
def clip(p, width, layers, inter, projection):
    tm = p + ".transformer.text_model"
    t(tm + ".embeddings.token_embedding.weight", [width, 49408])
    t(tm + ".embeddings.position_embedding.weight", [width, 77])
    for n in range(layers):
        l = f"{tm}.encoder.layers.{n}"
        norm(l + ".layer_norm1", width)
        norm(l + ".layer_norm2", width)
        lin(l + ".mlp.fc1", width, inter)
        lin(l + ".mlp.fc2", inter, width)
        for q in ("q_proj", "k_proj", "v_proj", "out_proj"):
            lin(f"{l}.self_attn.{q}", width, width)
    norm(tm + ".final_layer_norm", width)
    if projection:
        t(tm + ".text_projection", [width, width])


clip("cond_stage_model", 768, 12, 3072, False)
clip("cond_stage_model.1", 1280, 32, 5120, True)

# ---- autoencoder ----
V = "first_stage_model."
mult = [1, 2, 4, 4]


def vres(p, cin, cout):
    norm(p + ".norm1", cin)
    conv(p + ".conv1", cin, cout)
    norm(p + ".norm2", cout)
    conv(p + ".conv2", cout, cout)
    if cin != cout:
        conv(p + ".nin_shortcut", cin, cout, k=1)


def vmid(p, c):
    vres(p + ".mid.block_1", c, c)
    norm(p + ".mid.attn_1.norm", c)
    for q in ("q", "k", "v", "proj_out"):
        conv(f"{p}.mid.attn_1.{q}", c, c, k=1)
    vres(p + ".mid.block_2", c, c)


e = V + "encoder"
conv(e + ".conv_in", 3, 128)
ch = 128
for li, m in enumerate(mult):
    for b in range(2):
        vres(f"{e}.down.{li}.block.{b}", ch, 128 * m)
        ch = 128 * m
    if li < len(mult) - 1:
        conv(f"{e}.down.{li}.downsample.conv", ch, ch)
vmid(e, 512)
norm(e + ".norm_out", 512)
conv(e + ".conv_out", 512, 8)
conv(V + "quant_conv", 8, 8, k=1)
conv(V + "post_quant_conv", 4, 4, k=1)
d = V + "decoder"
conv(d + ".conv_in", 4, 512)
vmid(d, 512)
ch = 512
for li in reversed(range(len(mult))):
    for b in range(3):
        vres(f"{d}.up.{li}.block.{b}", ch, 128 * mult[li])
        ch = 128 * mult[li]
    if li > 0:
        conv(f"{d}.up.{li}.upsample.conv", ch, ch)
norm(d + ".norm_out", 128)
conv(d + ".conv_out", 128, 3)

sys.stdout.write("\n".join(out) + "\n")
