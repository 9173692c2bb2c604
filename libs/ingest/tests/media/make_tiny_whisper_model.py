#!/usr/bin/env python3
"""Writes a tiny speech model with random weights in whisper.cpp's file format.

It has the shape of a multilingual model (its vocabulary size, 80 mel bands, 1500 audio
frames), so the library loads it and runs every step of a transcription, but one layer of
width 64 each way: it transcribes nothing sensible, quickly. Usage: make_tiny_whisper_model.py OUT
"""
import random
import struct
import sys
from array import array

N_VOCAB = 51865  # multilingual
N_AUDIO_CTX, N_AUDIO_STATE, N_AUDIO_HEAD, N_AUDIO_LAYER = 1500, 64, 2, 1
N_TEXT_CTX, N_TEXT_STATE, N_TEXT_HEAD, N_TEXT_LAYER = 64, 64, 2, 1
N_MELS = 80
FTYPE = 1  # 16-bit floats for the large matrices
TEXT_TOKENS = 50257  # the rest (end of text, languages, timestamps...) the library names itself

rng = random.Random(20240521)
# A block of random values repeated over each tensor keeps the writing fast.
BLOCK = [rng.gauss(0.0, 0.05) for _ in range(65536)]
BYTES = {False: array("f", BLOCK).tobytes(), True: struct.pack(f"<{len(BLOCK)}e", *BLOCK)}


def values(count, half):
    block = BYTES[half]
    size = count * (2 if half else 4)
    whole, rest = divmod(size, len(block))
    return block * whole + block[:rest]


def tensor(out, name, shape, half):
    # Dimensions in the library's order: the fastest-varying first.
    out.write(struct.pack("<iii", len(shape), len(name), 1 if half else 0))
    out.write(struct.pack("<" + "i" * len(shape), *shape))
    out.write(name.encode())
    count = 1
    for d in shape:
        count *= d
    out.write(values(count, half))


def block_tensors(out, prefix, state, cross):
    half = FTYPE == 1
    parts = [("attn", "attn_ln")] + ([("cross_attn", "cross_attn_ln")] if cross else [])
    for attn, ln in parts:
        tensor(out, f"{prefix}.{ln}.weight", [state], False)
        tensor(out, f"{prefix}.{ln}.bias", [state], False)
        tensor(out, f"{prefix}.{attn}.query.weight", [state, state], half)
        tensor(out, f"{prefix}.{attn}.query.bias", [state], False)
        tensor(out, f"{prefix}.{attn}.key.weight", [state, state], half)
        tensor(out, f"{prefix}.{attn}.value.weight", [state, state], half)
        tensor(out, f"{prefix}.{attn}.value.bias", [state], False)
        tensor(out, f"{prefix}.{attn}.out.weight", [state, state], half)
        tensor(out, f"{prefix}.{attn}.out.bias", [state], False)
    tensor(out, f"{prefix}.mlp_ln.weight", [state], False)
    tensor(out, f"{prefix}.mlp_ln.bias", [state], False)
    tensor(out, f"{prefix}.mlp.0.weight", [state, 4 * state], half)
    tensor(out, f"{prefix}.mlp.0.bias", [4 * state], False)
    tensor(out, f"{prefix}.mlp.2.weight", [4 * state, state], half)
    tensor(out, f"{prefix}.mlp.2.bias", [state], False)


def main(path):
    half = FTYPE == 1
    with open(path, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))  # "ggml"
        out.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_AUDIO_STATE, N_AUDIO_HEAD, N_AUDIO_LAYER,
                              N_TEXT_CTX, N_TEXT_STATE, N_TEXT_HEAD, N_TEXT_LAYER, N_MELS, FTYPE))
        # Mel filters: 80 bands over the 201 bins of a 400-point transform.
        out.write(struct.pack("<ii", N_MELS, 201))
        out.write(array("f", (abs(rng.gauss(0.0, 0.01)) for _ in range(N_MELS * 201))).tobytes())
        out.write(struct.pack("<i", TEXT_TOKENS))
        for i in range(TEXT_TOKENS):
            # The library looks up the lone space (220, as in the real vocabulary) by its text.
            word = b" " if i == 220 else f" w{i}".encode()
            out.write(struct.pack("<I", len(word)))
            out.write(word)

        tensor(out, "encoder.positional_embedding", [N_AUDIO_STATE, N_AUDIO_CTX], False)
        tensor(out, "encoder.conv1.weight", [3, N_MELS, N_AUDIO_STATE], half)
        tensor(out, "encoder.conv1.bias", [1, N_AUDIO_STATE], False)
        tensor(out, "encoder.conv2.weight", [3, N_AUDIO_STATE, N_AUDIO_STATE], half)
        tensor(out, "encoder.conv2.bias", [1, N_AUDIO_STATE], False)
        tensor(out, "encoder.ln_post.weight", [N_AUDIO_STATE], False)
        tensor(out, "encoder.ln_post.bias", [N_AUDIO_STATE], False)
        for i in range(N_AUDIO_LAYER):
            block_tensors(out, f"encoder.blocks.{i}", N_AUDIO_STATE, False)

        tensor(out, "decoder.positional_embedding", [N_TEXT_STATE, N_TEXT_CTX], False)
        tensor(out, "decoder.token_embedding.weight", [N_TEXT_STATE, N_VOCAB], half)
        tensor(out, "decoder.ln.weight", [N_TEXT_STATE], False)
        tensor(out, "decoder.ln.bias", [N_TEXT_STATE], False)
        for i in range(N_TEXT_LAYER):
            block_tensors(out, f"decoder.blocks.{i}", N_TEXT_STATE, True)


if __name__ == "__main__":
    main(sys.argv[1])
