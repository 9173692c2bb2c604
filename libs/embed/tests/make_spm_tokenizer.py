#!/usr/bin/python3
"""Builds the tokenizer comparison data from Debian's documentation and the sentencepiece tools.

Usage: make_spm_tokenizer.py EXTRA_LINES OUT_DIR

Trains a unigram model with spm_train on part of the Debian FAQ in English, French, Japanese and
Russian, writes it out as OUT_DIR/tokenizer.json in the shape of the search model's file
(compiled normalisation rules and a run-of-blanks replacement, a Metaspace pre-tokenizer, the
special-token template post-processor, a Metaspace decoder, the control pieces as added tokens),
and records spm_encode's ids for other text: the rest of those FAQs, the Chinese FAQ, and
EXTRA_LINES (accents, emoji, unknown characters). Files written:
  tokenizer.json, spm.model, compare.txt (one line per text), compare.ids (spm_encode's ids).
"""
import base64
import gzip
import json
import os
import struct
import subprocess
import sys

FAQ = "/usr/share/doc/debian/FAQ/debian-faq.{}.txt.gz"


def lines_of(lang):
    with gzip.open(FAQ.format(lang), "rt", encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def varint(buf, at):
    value = shift = 0
    while True:
        b = buf[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def fields(buf):
    """(field number, wire type, value) of one protobuf message."""
    at = 0
    while at < len(buf):
        key, at = varint(buf, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(buf, at)
        elif wire == 1:
            value, at = buf[at:at + 8], at + 8
        elif wire == 2:
            length, at = varint(buf, at)
            value, at = buf[at:at + length], at + length
        elif wire == 5:
            value, at = buf[at:at + 4], at + 4
        else:
            raise ValueError("unexpected wire type %d" % wire)
        yield number, wire, value


def read_model(path):
    data = open(path, "rb").read()
    pieces, charsmap = [], b""
    for number, _, value in fields(data):
        if number == 1:
            piece, score, kind = "", 0.0, 1
            for n, _, v in fields(value):
                if n == 1:
                    piece = v.decode("utf-8")
                elif n == 2:
                    score = struct.unpack("<f", v)[0]
                elif n == 3:
                    kind = v
            pieces.append((piece, score, kind))
        elif number == 3:
            for n, _, v in fields(value):
                if n == 2:
                    charsmap = v
    return pieces, charsmap


def tokenizer_json(pieces, charsmap):
    unknown, control = 2, 3
    added = []
    for i, (piece, _, kind) in enumerate(pieces):
        if kind in (unknown, control):
            added.append({"id": i, "content": piece, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True})
    unk_id = next(i for i, p in enumerate(pieces) if p[2] == unknown)
    ids = {p[0]: i for i, p in enumerate(pieces)}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {t: {"id": t, "ids": [ids[t]], "tokens": [t]} for t in ("<s>", "</s>")}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
        "model": {"type": "Unigram", "unk_id": unk_id,
                  "vocab": [[p, s] for p, s, _ in pieces], "byte_fallback": False},
    }


def main():
    extra, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    train, compare = [], []
    for lang in ("en", "fr", "ja", "ru"):
        lines = lines_of(lang)
        cut = len(lines) * 7 // 10
        train += lines[:cut]
        compare += lines[cut:]
    compare += lines_of("zh-cn")
    with open(extra, encoding="utf-8") as f:
        compare += [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]
    train_path = os.path.join(out, "train.txt")
    with open(train_path, "w", encoding="utf-8") as f:
        f.write("\n".join(train) + "\n")
    prefix = os.path.join(out, "spm")
    subprocess.run(["spm_train", "--input=" + train_path, "--model_prefix=" + prefix, "--vocab_size=6000",
                    "--model_type=unigram", "--bos_id=0", "--pad_id=1", "--eos_id=2", "--unk_id=3",
                    "--num_threads=1", "--minloglevel=2"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Lines are compared as given, without blanks at their ends (where the published pipeline
    # keeps a trailing mark that sentencepiece drops).
    compare = [line.strip() for line in compare if line.strip()]
    compare_path = os.path.join(out, "compare.txt")
    with open(compare_path, "w", encoding="utf-8") as f:
        f.write("\n".join(compare) + "\n")
    with open(compare_path, "rb") as src, open(os.path.join(out, "compare.ids"), "wb") as dst:
        subprocess.run(["spm_encode", "--model=" + prefix + ".model", "--output_format=id"],
                       stdin=src, stdout=dst, check=True)
    pieces, charsmap = read_model(prefix + ".model")
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(pieces, charsmap), f, ensure_ascii=False)
    os.remove(train_path)


if __name__ == "__main__":
    main()
