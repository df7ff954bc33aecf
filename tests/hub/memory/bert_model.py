#!/usr/bin/python3
"""A seeded random BERT-style model folder shaped like real exports, and a
plain numpy reference of the tokenizer and the encoder.

  bert_model.py OUT [--hidden H] [--inter I] [--inter-first I0] [--layers N] [--positions P]
                [--seed S] [--texts IN.json --ref OUT.json]

OUT gets tokenizer.json and onnx/model.onnx. With --texts, every text of the
JSON list is tokenised and embedded by the reference, and --ref receives
[{"ids": [...], "vector": [...]}, ...].
"""

import argparse
import json
import math
import os
import struct
import sys
import unicodedata

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HEADS = 12
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = [
    "the", "a", "of", "and", "to", "in", "is", "it", "you", "that", "he", "was",
    "for", "on", "are", "with", "as", "his", "they", "at", "be", "this", "have",
    "from", "or", "one", "had", "by", "word", "but", "not", "what", "all", "were",
    "we", "when", "your", "can", "said", "there", "use", "an", "each", "which",
    "don", "t", "s", "cafe", "hello", "world", "red", "car", "cars", "prefers",
    "memo", "un", "play", "token", "model", "東", "京", "都", "中", "文",
]
PIECES = ["##s", "##ing", "##ed", "##er", "##able", "##ly", "##ize", "##ken"]


def vocabulary():
    toks = list(SPECIAL) + WORDS + PIECES
    for c in "abcdefghijklmnopqrstuvwxyz0123456789":
        toks += [c, "##" + c]
    toks += list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
    seen, out = set(), []
    for t in toks:
        if t not in seen:
            seen.add(t)
            out.append(t)
    return {t: i for i, t in enumerate(out)}


def tokenizer_json(vocab):
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": vocab[t], "content": t, "single_word": False, "lstrip": False,
             "rstrip": False, "normalized": False, "special": True}
            for t in SPECIAL
        ],
        "normalizer": {"type": "BertNormalizer", "clean_text": True,
                       "handle_chinese_chars": True, "strip_accents": None,
                       "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "model": {"type": "WordPiece", "unk_token": "[UNK]",
                  "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


# ---- the protocol buffer wire format, for the variants onnx never writes ----

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, wire, payload):
    return varint(num << 3 | wire) + payload


def lendelim(num, data):
    return field(num, 2, varint(len(data)) + data)


def odd_tensor(name, arr):
    """Dimensions packed, float values one 32-bit field each."""
    dims = b"".join(varint(d) for d in arr.shape)
    body = lendelim(1, dims) + field(2, 0, varint(TensorProto.FLOAT))
    for v in arr.astype(np.float32).ravel():
        body += field(4, 5, struct.pack("<f", float(v)))
    body += lendelim(8, name.encode())
    return body


# ---- the model ----

class Gen:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.odd = [], [], []
        self.weights = {}
        self.count = 0
        self.shorten = set()
        self.short = None  # a dense layer whose stored weights lose a row

    def fresh(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def tensor(self, name, arr, style):
        arr = arr.astype(np.float32)
        self.weights[name] = arr
        if name in self.shorten:
            arr = arr[:-1]
        if style == "raw":
            self.inits.append(numpy_helper.from_array(arr, name))
        elif style == "floats":
            self.inits.append(helper.make_tensor(name, TensorProto.FLOAT, arr.shape, arr.ravel().tolist()))
        else:
            self.odd.append(odd_tensor(name, arr))

    def const_i64(self, values):
        name = self.fresh("onnx::Const")
        self.inits.append(numpy_helper.from_array(np.array(values, dtype=np.int64), name))
        return name

    def node(self, op, ins, **attrs):
        out = self.fresh("/" + op)
        self.nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def rand(self, *shape, scale=0.08):
        return self.rng.standard_normal(shape).astype(np.float32) * np.float32(scale)

    def dense(self, x, prefix, n_in, n_out, own_name=False, bias_first=True, style="raw"):
        w = self.rand(n_in, n_out)
        b = self.rand(n_out, scale=0.02)
        wname = prefix + ".weight" if own_name else self.fresh("onnx::MatMul")
        if prefix == self.short:
            self.shorten.add(wname)
        self.tensor(wname, w, style)
        self.weights[prefix + ".weight"] = w
        self.tensor(prefix + ".bias", b, "raw")
        mm = self.node("MatMul", [x, wname])
        return self.node("Add", [prefix + ".bias", mm] if bias_first else [mm, prefix + ".bias"])

    def layer_norm(self, x, prefix, h):
        self.tensor(prefix + ".weight", 1 + self.rand(h, scale=0.1), "floats")
        self.tensor(prefix + ".bias", self.rand(h, scale=0.05), "raw")
        return self.node("LayerNormalization", [x, prefix + ".weight", prefix + ".bias"],
                         axis=-1, epsilon=1e-12)


def build(args, vocab):
    h, inter, layers, positions = args.hidden, args.inter, args.layers, args.positions
    d = h // HEADS
    g = Gen(args.seed)
    if args.short_inter:
        g.short = "encoder.layer.0.intermediate.dense"
    ids = "input_ids"
    g.tensor("embeddings.word_embeddings.weight", g.rand(len(vocab), h, scale=0.5), "raw")
    g.tensor("embeddings.position_embeddings.weight", g.rand(positions, h, scale=0.2), "floats")
    g.tensor("embeddings.token_type_embeddings.weight", g.rand(2, h, scale=0.2), "odd")
    we = g.node("Gather", ["embeddings.word_embeddings.weight", ids])
    pe = g.node("Gather", ["embeddings.position_embeddings.weight", "position_ids"])
    te = g.node("Gather", ["embeddings.token_type_embeddings.weight", "token_type_ids"])
    x = g.node("Add", [g.node("Add", [we, pe]), te])
    x = g.layer_norm(x, "embeddings.LayerNorm", h)
    heads_shape = g.const_i64([1, -1, HEADS, d])
    flat_shape = g.const_i64([1, -1, h])
    g.tensor("scale", np.array(1 / math.sqrt(d), dtype=np.float32), "raw")
    g.tensor("sqrt2", np.array(math.sqrt(2), dtype=np.float32), "raw")
    g.tensor("one", np.array(1, dtype=np.float32), "floats")
    g.tensor("half", np.array(0.5, dtype=np.float32), "floats")
    for i in range(layers):
        p = "encoder.layer.%d." % i
        q = g.dense(x, p + "attention.self.query", h, h)
        k = g.dense(x, p + "attention.self.key", h, h, own_name=(i == 0), bias_first=False)
        v = g.dense(x, p + "attention.self.value", h, h, style="odd" if i == 0 else "raw")

        def split(t):
            return g.node("Transpose", [g.node("Reshape", [t, heads_shape])], perm=[0, 2, 1, 3])
        qh, kh, vh = split(q), split(k), split(v)
        kt = g.node("Transpose", [kh], perm=[0, 1, 3, 2])
        scores = g.node("Mul", [g.node("MatMul", [qh, kt]), "scale"])
        probs = g.node("Softmax", [scores], axis=-1)
        ctx = g.node("MatMul", [probs, vh])
        ctx = g.node("Reshape", [g.node("Transpose", [ctx], perm=[0, 2, 1, 3]), flat_shape])
        ao = g.dense(ctx, p + "attention.output.dense", h, h, bias_first=False, style="floats")
        a = g.layer_norm(g.node("Add", [ao, x]), p + "attention.output.LayerNorm", h)
        li = args.inter_first if i == 0 and args.inter_first else inter
        f = g.dense(a, p + "intermediate.dense", h, li)
        erf = g.node("Erf", [g.node("Div", [f, "sqrt2"])])
        f = g.node("Mul", [g.node("Mul", [f, g.node("Add", [erf, "one"])]), "half"])
        o = g.dense(f, p + "output.dense", li, h)
        x = g.layer_norm(g.node("Add", [o, a]), p + "output.LayerNorm", h)
    g.nodes[-1].output[0] = "last_hidden_state"

    i64 = TensorProto.INT64
    graph = helper.make_graph(
        g.nodes, "main_graph",
        [helper.make_tensor_value_info(n, i64, [1, "sequence"])
         for n in ("input_ids", "token_type_ids", "position_ids")],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "sequence", h])],
        initializer=g.inits)
    model = helper.make_model(graph, producer_name="pytorch", opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    gbytes = graph.SerializeToString() + b"".join(lendelim(5, t) for t in g.odd)
    model.ClearField("graph")
    return model.SerializeToString() + lendelim(7, gbytes), g.weights


# ---- the reference tokenizer ----

def is_control(c):
    if c in "\t\n\r":
        return False
    cat = unicodedata.category(c)
    return cat in ("Cc", "Cf", "Co", "Cs", "Cn")


def is_punct(c):
    o = ord(c)
    if 33 <= o <= 47 or 58 <= o <= 64 or 91 <= o <= 96 or 123 <= o <= 126:
        return True
    return unicodedata.category(c).startswith("P")


def is_chinese(o):
    return any(a <= o <= b for a, b in [
        (0x4E00, 0x9FFF), (0x3400, 0x4DBF), (0x20000, 0x2A6DF), (0x2A700, 0x2B73F),
        (0x2B740, 0x2B81F), (0x2B820, 0x2CEAF), (0xF900, 0xFAFF), (0x2F800, 0x2FA1F)])


def normalize(text):
    out = []
    for c in text:
        if c == "\0" or c == "\ufffd" or is_control(c):
            continue
        out.append(" " if c in "\t\n\r " or unicodedata.category(c) == "Zs" else c)
    s = "".join(" " + c + " " if is_chinese(ord(c)) else c for c in out)
    s = "".join(c for c in unicodedata.normalize("NFD", s) if unicodedata.category(c) != "Mn")
    return "".join(c.lower() if len(c.lower()) == 1 else c for c in s)


def pre_tokenize(s):
    words, cur = [], ""
    for c in s:
        if c.isspace():
            if cur:
                words.append(cur)
            cur = ""
        elif is_punct(c):
            if cur:
                words.append(cur)
            words.append(c)
            cur = ""
        else:
            cur += c
    if cur:
        words.append(cur)
    return words


def word_ids(word, vocab):
    if len(word) > 100:
        return [vocab["[UNK]"]]
    ids, start = [], 0
    while start < len(word):
        end, found = len(word), None
        while end > start:
            piece = word[start:end] if start == 0 else "##" + word[start:end]
            if piece in vocab:
                found = vocab[piece]
                break
            end -= 1
        if found is None:
            return [vocab["[UNK]"]]
        ids.append(found)
        start = end
    return ids


def encode(text, vocab, limit):
    ids = []
    rest = text
    while True:
        at, tok = -1, None
        for s in SPECIAL:
            i = rest.find(s)
            if i >= 0 and (at < 0 or i < at or (i == at and len(s) > len(tok))):
                at, tok = i, s
        before = rest if at < 0 else rest[:at]
        for w in pre_tokenize(normalize(before)):
            ids += word_ids(w, vocab)
        if at < 0:
            break
        ids.append(vocab[tok])
        rest = rest[at + len(tok):]
    return [vocab["[CLS]"]] + ids[:limit - 2] + [vocab["[SEP]"]]


# ---- the reference encoder ----

def layer_norm(x, g, b):
    mean = x.mean(axis=-1, keepdims=True, dtype=np.float64).astype(np.float32)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True, dtype=np.float64)
    factor = (1 / np.sqrt(var + 1e-12)).astype(np.float32)
    return (x - mean) * factor * g + b


def embed(ids, w, layers, h):
    n = len(ids)
    d = h // HEADS
    x = w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n]
    x = x + w["embeddings.token_type_embeddings.weight"][0]
    x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"])
    scale = np.float32(1 / math.sqrt(d))
    for i in range(layers):
        p = "encoder.layer.%d." % i

        def lin(t, name):
            return t @ w[p + name + ".weight"] + w[p + name + ".bias"]
        q, k, v = lin(x, "attention.self.query"), lin(x, "attention.self.key"), lin(x, "attention.self.value")
        ctx = np.zeros_like(x)
        for hd in range(HEADS):
            sl = slice(hd * d, hd * d + d)
            s = (q[:, sl] @ k[:, sl].T) * scale
            e = np.exp((s - s.max(axis=1, keepdims=True)).astype(np.float64)).astype(np.float32)
            ctx[:, sl] = (e / e.sum(axis=1, keepdims=True)) @ v[:, sl]
        a = layer_norm(lin(ctx, "attention.output.dense") + x,
                       w[p + "attention.output.LayerNorm.weight"], w[p + "attention.output.LayerNorm.bias"])
        f = lin(a, "intermediate.dense")
        erf = np.vectorize(math.erf)(f.astype(np.float64) / math.sqrt(2)).astype(np.float32)
        f = (np.float32(0.5) * f) * (erf + np.float32(1))
        x = layer_norm(lin(f, "output.dense") + a,
                       w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"])
    cls = x[0].astype(np.float64)
    norm = math.sqrt(float((cls * cls).sum()))
    return (x[0] / np.float32(norm)).astype(np.float32) if norm else x[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--hidden", type=int, default=48)
    ap.add_argument("--inter", type=int, default=0)
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--positions", type=int, default=512)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--short-inter", action="store_true")
    ap.add_argument("--inter-first", type=int, default=0)  # layer 0's own intermediate width
    ap.add_argument("--texts")
    ap.add_argument("--ref")
    args = ap.parse_args()
    args.inter = args.inter or 4 * args.hidden
    vocab = vocabulary()
    os.makedirs(os.path.join(args.out, "onnx"), exist_ok=True)
    with open(os.path.join(args.out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab), f, ensure_ascii=False, indent=2)
    data, weights = build(args, vocab)
    with open(os.path.join(args.out, "onnx", "model.onnx"), "wb") as f:
        f.write(data)
    if args.texts:
        with open(args.texts, encoding="utf-8") as f:
            texts = json.load(f)
        limit = min(args.positions, 512)
        rows = []
        for t in texts:
            ids = encode(t, vocab, limit)
            vec = embed(ids, weights, args.layers, args.hidden)
            rows.append({"ids": ids, "vector": [float(v) for v in vec]})
        with open(args.ref, "w", encoding="utf-8") as f:
            json.dump(rows, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
