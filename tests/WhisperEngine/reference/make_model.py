#!/usr/bin/python3
"""Writes a ggml Whisper model file with random weights.

The file has the layout of the model files on the public hub, so the engine's
reader, its mel front end and its forward pass can be tested without a real
model:

  uint32 magic 0x67676d6c
  int32 x 11 hyper-parameters: n_vocab, n_audio_ctx, n_audio_state,
        n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
        n_text_layer, n_mels, ftype
  int32 n_mel, int32 n_fft (201), float32[n_mel * n_fft] mel filter bank
  int32 token count, then per token: int32 length, bytes
  tensor records until the end of the file:
        int32 n_dims, int32 name length, int32 ggml type,
        int32 ne[n_dims] (fastest dimension first), name bytes, data

Hub files store 50257 tokens: the byte-level BPE tokens, which for the
English-only vocabulary (50256 of them) are followed by the text
"<|endoftext|>" at id 50256, its end-of-text id. The other special tokens
(start of transcript, languages, tasks, timestamps) fill the ids up to
n_vocab without being stored. `--vocab-layout full` stores them all as text,
to exercise a reader on that variant.

Weight types follow the hub files: with f16, every tensor of two or more
dimensions is f16 except the positional embeddings and the conv biases; with
q8_0 or q5_0, the two-dimensional matrices (token embedding included) are
quantized in blocks of 32, conv weights stay f16 and the rest f32.
"""

import argparse
import struct
import sys

import numpy as np

GGML_MAGIC = 0x67676D6C
GGML_TYPE_F32 = 0
GGML_TYPE_F16 = 1
GGML_TYPE_Q5_0 = 6
GGML_TYPE_Q8_0 = 8
QK = 32
# Quantized files carry the quantization format version in ftype.
QNT_VERSION = 2
QNT_VERSION_FACTOR = 1000
FTYPE = {"f32": 0, "f16": 1, "q8_0": 7 + QNT_VERSION * QNT_VERSION_FACTOR,
         "q5_0": 8 + QNT_VERSION * QNT_VERSION_FACTOR}
WTYPE_TENSOR = {"f16": GGML_TYPE_F16, "q8_0": GGML_TYPE_Q8_0, "q5_0": GGML_TYPE_Q5_0}

N_FFT = 400
SAMPLE_RATE = 16000

LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg lt la mi ml"
    " cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so af oc ka be tg sd gu"
    " am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su yue").split()
assert len(LANGUAGES) == 100

# Tokens stored in hub files, whatever the vocabulary.
HUB_STORED_TOKENS = 50257

# kind -> (n_vocab, regular tokens, languages)
VOCABS = {"en": (51864, 50256, 99), "multi": (51865, 50257, 99), "v3": (51866, 50257, 100)}

PRESETS = {
    # state, heads, layers (each side), audio ctx, text ctx
    "test": dict(state=64, heads=2, layers=2, audio_ctx=1500, text_ctx=448),
    "tiny": dict(state=384, heads=6, layers=4, audio_ctx=1500, text_ctx=448),
    "base": dict(state=512, heads=8, layers=6, audio_ctx=1500, text_ctx=448),
}


def special_tokens(kind):
    """Ids of the special tokens of a vocabulary kind."""
    n_vocab, regular, n_lang = VOCABS[kind]
    eot = regular
    sot = eot + 1
    t = dict(n_vocab=n_vocab, eot=eot, sot=sot, first_language=sot + 1, languages=n_lang)
    t["translate"] = sot + n_lang + 1
    t["transcribe"] = sot + n_lang + 2
    t["startoflm"] = sot + n_lang + 3
    t["startofprev"] = sot + n_lang + 4
    t["nospeech"] = sot + n_lang + 5
    t["notimestamps"] = sot + n_lang + 6
    t["timestamp_begin"] = sot + n_lang + 7
    assert t["timestamp_begin"] + 1501 == n_vocab
    return t


def vocab_kind_for(n_vocab):
    for kind, (n, _, _) in VOCABS.items():
        if n == n_vocab:
            return kind
    raise ValueError("unknown vocabulary size %d" % n_vocab)


# --- mel filter bank (Slaney mel scale, Slaney area normalisation) ---------

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    f_sp = 200.0 / 3
    mels = f / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(f >= min_log_hz, min_log_mel + np.log(np.maximum(f, 1e-10) / min_log_hz) / logstep, mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f_sp = 200.0 / 3
    freqs = f_sp * m
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0
    return np.where(m >= min_log_mel, min_log_hz * np.exp(logstep * (m - min_log_mel)), freqs)


def mel_filters(n_mels, sr=SAMPLE_RATE, n_fft=N_FFT):
    n_bins = n_fft // 2 + 1
    fft_freqs = np.linspace(0, sr / 2, n_bins)
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2), n_mels + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, n_bins))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_pts[2:n_mels + 2] - mel_pts[:n_mels])
    weights *= enorm[:, None]
    return weights.astype(np.float32)


# --- vocabulary -------------------------------------------------------------

def byte_tokens():
    """The 256 single-byte tokens in byte-level BPE order: the printable
    bytes first, then the others (so the space is token 220)."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    rest = [b for b in range(256) if b not in printable]
    return [bytes([b]) for b in printable + rest]


def regular_tokens(count, rng):
    """Byte tokens, then unique merges of earlier tokens, biased towards
    word-like pieces with a leading space."""
    tokens = byte_tokens()
    seen = set(tokens)
    letters = [bytes([c]) for c in b"etaoinshrdlucmfwypvbgkjqxz"]
    while len(tokens) < count:
        r = rng.random()
        if r < 0.5:
            n = int(rng.integers(1, 8))
            piece = b" " + b"".join(letters[int(min(rng.exponential(5.0), 25))] for _ in range(n))
        elif r < 0.8:
            a = tokens[int(rng.integers(188 if rng.random() < 0.2 else 0, len(tokens)))]
            b = tokens[int(rng.integers(0, min(len(tokens), 2000)))]
            piece = a + b
        else:
            piece = tokens[int(rng.integers(0, len(tokens)))] + letters[int(rng.integers(0, 26))]
        if len(piece) > 24 or piece in seen:
            continue
        seen.add(piece)
        tokens.append(piece)
    return tokens


def special_token_texts(kind):
    t = special_tokens(kind)
    texts = ["<|endoftext|>", "<|startoftranscript|>"]
    texts += ["<|%s|>" % code for code in LANGUAGES[:t["languages"]]]
    texts += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
              "<|notimestamps|>"]
    texts += ["<|%.2f|>" % (i * 0.02) for i in range(1501)]
    assert len(texts) == t["n_vocab"] - t["eot"]
    return [s.encode() for s in texts]


# --- weights ----------------------------------------------------------------

def sinusoids(length, channels, max_timescale=10000):
    inc = np.log(max_timescale) / (channels // 2 - 1)
    inv = np.exp(-inc * np.arange(channels // 2))
    scaled = np.arange(length)[:, None] * inv[None, :]
    return np.concatenate([np.sin(scaled), np.cos(scaled)], axis=1)


def make_tensors(h, rng):
    """Tensors in the order and with the names of the hub files, shapes as
    the original model declares them (slowest dimension first)."""
    out = []

    def linear(name, n_out, n_in, bias=True, gain=1.0):
        out.append((name + ".weight", rng.standard_normal((n_out, n_in)) * (gain / np.sqrt(n_in))))
        if bias:
            out.append((name + ".bias", rng.standard_normal(n_out) * 0.02))

    def norm(name, n):
        out.append((name + ".weight", 1.0 + 0.1 * rng.standard_normal(n)))
        out.append((name + ".bias", 0.05 * rng.standard_normal(n)))

    def attention(prefix, n):
        linear(prefix + ".query", n, n)
        linear(prefix + ".key", n, n, bias=False)
        linear(prefix + ".value", n, n)
        linear(prefix + ".out", n, n, gain=0.5)

    def mlp(prefix, n):
        linear(prefix + ".mlp.0", 4 * n, n)
        linear(prefix + ".mlp.2", n, 4 * n, gain=0.5)

    sa, st, mels = h["n_audio_state"], h["n_text_state"], h["n_mels"]
    out.append(("encoder.positional_embedding", sinusoids(h["n_audio_ctx"], sa)))
    out.append(("encoder.conv1.weight", rng.standard_normal((sa, mels, 3)) / np.sqrt(3 * mels)))
    out.append(("encoder.conv1.bias", rng.standard_normal(sa) * 0.02))
    out.append(("encoder.conv2.weight", rng.standard_normal((sa, sa, 3)) / np.sqrt(3 * sa)))
    out.append(("encoder.conv2.bias", rng.standard_normal(sa) * 0.02))
    for i in range(h["n_audio_layer"]):
        p = "encoder.blocks.%d" % i
        norm(p + ".attn_ln", sa)
        attention(p + ".attn", sa)
        norm(p + ".mlp_ln", sa)
        mlp(p, sa)
    norm("encoder.ln_post", sa)

    out.append(("decoder.positional_embedding", rng.standard_normal((h["n_text_ctx"], st)) * 1.0))
    # Logits are the final state against the token embedding: a spread of a
    # few units keeps greedy choices well separated.
    out.append(("decoder.token_embedding.weight", rng.standard_normal((h["n_vocab"], st)) * (3.0 / np.sqrt(st))))
    for i in range(h["n_text_layer"]):
        p = "decoder.blocks.%d" % i
        norm(p + ".attn_ln", st)
        attention(p + ".attn", st)
        norm(p + ".cross_attn_ln", st)
        attention(p + ".cross_attn", st)
        norm(p + ".mlp_ln", st)
        mlp(p, st)
    norm("decoder.ln", st)
    return out


# --- quantizers ---------------------------------------------------------------

def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def quantize_q8_0(x):
    """Blocks of 32: f16 scale d = max|x| / 127, int8 q = round(x / d)."""
    b = x.astype(np.float32).reshape(-1, QK)
    amax = np.abs(b).max(axis=1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1), 0).astype(np.float32)
    q = round_half_away(b * inv[:, None]).astype(np.int8)
    rec = np.zeros(b.shape[0], dtype=[("d", "<f2"), ("qs", "i1", (QK,))])
    rec["d"] = d.astype(np.float16)
    rec["qs"] = q
    return rec.tobytes()


def quantize_q5_0(x):
    """Blocks of 32: f16 scale d = m / -16 where m is the value of largest
    magnitude; 5-bit q = x / d + 16, low nibbles of elements j and j+16 share
    byte j, the fifth bits go to a 32-bit mask (bit j and bit j+16)."""
    b = x.astype(np.float32).reshape(-1, QK)
    idx = np.abs(b).argmax(axis=1)
    m = b[np.arange(b.shape[0]), idx]
    d = (m / -16.0).astype(np.float32)
    inv = np.where(d != 0, 1.0 / np.where(d != 0, d, 1), 0).astype(np.float32)
    q = np.minimum(31, np.trunc(b * inv[:, None] + np.float32(16.5))).astype(np.uint32)
    lo, hi = q[:, :16], q[:, 16:]
    qs = ((lo & 0x0F) | ((hi & 0x0F) << 4)).astype(np.uint8)
    bits = np.arange(16, dtype=np.uint32)
    qh = ((((lo >> 4) & 1) << bits).sum(axis=1) | ((((hi >> 4) & 1) << (bits + 16)).sum(axis=1))).astype(np.uint32)
    rec = np.zeros(b.shape[0], dtype=[("d", "<f2"), ("qh", "<u4"), ("qs", "u1", (16,))])
    rec["d"] = d.astype(np.float16)
    rec["qh"] = qh
    rec["qs"] = qs
    return rec.tobytes()


def tensor_type(name, shape, wtype):
    if wtype == "f32":
        return GGML_TYPE_F32
    keep_f32 = name in ("encoder.positional_embedding", "decoder.positional_embedding",
                        "encoder.conv1.bias", "encoder.conv2.bias")
    if len(shape) < 2 or keep_f32:
        return GGML_TYPE_F32
    if wtype == "f16" or len(shape) != 2 or shape[-1] % QK != 0:
        return GGML_TYPE_F16
    return WTYPE_TENSOR[wtype]


def tensor_bytes(data, ttype):
    if ttype == GGML_TYPE_F32:
        return data.astype("<f4").tobytes()
    if ttype == GGML_TYPE_F16:
        return data.astype("<f2").tobytes()
    if ttype == GGML_TYPE_Q8_0:
        return quantize_q8_0(data)
    if ttype == GGML_TYPE_Q5_0:
        return quantize_q5_0(data)
    raise ValueError(ttype)


def make_saying(tensors, h, text, rng):
    """Rewrites the decoder so that, whatever the audio, greedy decoding says
    `text` (UTF-8 bytes, one byte token each) after a 0.00 timestamp, then
    ends. The decoder blocks are made nearly transparent, so the state at each
    position is its token embedding plus its positional embedding, and the
    positional embedding points strongly at the token wanted next. Multilingual
    vocabularies get "en" and "transcribe" first (language detection reads the
    first position). The encoder keeps its full cost."""
    kind = vocab_kind_for(h["n_vocab"])
    t = special_tokens(kind)
    st = h["n_text_state"]
    named = dict(tensors)
    emb = rng.standard_normal((h["n_vocab"], st)) * 0.5
    u = rng.standard_normal(st)
    u /= np.linalg.norm(u)
    emb[t["eot"]] = 10.0 * u
    order = byte_tokens()
    wanted = [] if kind == "en" else [t["first_language"], t["transcribe"]]
    wanted += [t["timestamp_begin"]] + [order.index(bytes([b])) for b in text.encode()]
    if len(wanted) >= h["n_text_ctx"]:
        raise ValueError("text too long for the text context")
    pos = rng.standard_normal((h["n_text_ctx"], st)) * 0.01
    for i in range(h["n_text_ctx"]):
        direction = emb[wanted[i]] / np.linalg.norm(emb[wanted[i]]) if i < len(wanted) else u
        pos[i] += 40.0 * direction
    named["decoder.token_embedding.weight"] = emb
    named["decoder.positional_embedding"] = pos
    for name in named:
        if not name.startswith("decoder."):
            continue
        if name.endswith((".attn.out.weight", ".cross_attn.out.weight", ".mlp.2.weight")):
            named[name] = named[name] * 1e-3
        elif name.endswith((".attn.out.bias", ".cross_attn.out.bias", ".mlp.2.bias")):
            named[name] = np.zeros_like(named[name])
        elif name.endswith(("_ln.weight", "decoder.ln.weight")):
            named[name] = np.ones_like(named[name])
        elif name.endswith(("_ln.bias", "decoder.ln.bias")):
            named[name] = np.zeros_like(named[name])
    return [(name, named[name]) for name, _ in tensors]


def write_model(path, h, wtype, vocab_layout, seed, says=None):
    rng = np.random.default_rng(seed)
    kind = vocab_kind_for(h["n_vocab"])
    _, regular, _ = VOCABS[kind]
    tokens = regular_tokens(regular, rng)
    if vocab_layout == "full":
        tokens += special_token_texts(kind)
    elif len(tokens) < HUB_STORED_TOKENS:
        tokens.append(b"<|endoftext|>")
    with open(path, "wb") as f:
        f.write(struct.pack("<I", GGML_MAGIC))
        for key in ("n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
                    "n_text_state", "n_text_head", "n_text_layer", "n_mels"):
            f.write(struct.pack("<i", h[key]))
        f.write(struct.pack("<i", FTYPE[wtype]))
        filters = mel_filters(h["n_mels"])
        f.write(struct.pack("<ii", filters.shape[0], filters.shape[1]))
        f.write(filters.astype("<f4").tobytes())
        f.write(struct.pack("<i", len(tokens)))
        for tok in tokens:
            f.write(struct.pack("<i", len(tok)))
            f.write(tok)
        tensors = make_tensors(h, rng)
        if says is not None:
            tensors = make_saying(tensors, h, says, rng)
        for name, data in tensors:
            data = np.asarray(data, dtype=np.float32)
            if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
                data = data.reshape(data.shape[0], 1)
            ttype = tensor_type(name, data.shape, wtype)
            encoded = name.encode()
            f.write(struct.pack("<iii", data.ndim, len(encoded), ttype))
            for dim in reversed(data.shape):
                f.write(struct.pack("<i", dim))
            f.write(encoded)
            f.write(tensor_bytes(data, ttype))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="model file to write")
    ap.add_argument("--preset", choices=sorted(PRESETS), default="test")
    ap.add_argument("--vocab", choices=sorted(VOCABS), default="multi",
                    help="en: 51864 tokens, multi: 51865, v3: 51866 (100 languages)")
    ap.add_argument("--vocab-layout", choices=["hub", "full"], default="hub",
                    help="hub: only regular tokens stored; full: special tokens stored too")
    ap.add_argument("--mels", type=int, choices=[80, 128], help="default 128 for v3, else 80")
    ap.add_argument("--wtype", choices=["f32", "f16", "q8_0", "q5_0"], default="f16")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--state", type=int, help="override the preset's state width (both sides)")
    ap.add_argument("--heads", type=int)
    ap.add_argument("--layers", type=int)
    ap.add_argument("--audio-ctx", type=int)
    ap.add_argument("--text-ctx", type=int)
    ap.add_argument("--says", help="make greedy decoding say this text whatever the audio")
    a = ap.parse_args(argv)

    p = dict(PRESETS[a.preset])
    for key in ("state", "heads", "layers", "audio_ctx", "text_ctx"):
        if getattr(a, key) is not None:
            p[key] = getattr(a, key)
    if p["state"] % p["heads"] != 0:
        ap.error("state must be a multiple of heads")
    h = dict(n_vocab=VOCABS[a.vocab][0], n_audio_ctx=p["audio_ctx"], n_audio_state=p["state"],
             n_audio_head=p["heads"], n_audio_layer=p["layers"], n_text_ctx=p["text_ctx"],
             n_text_state=p["state"], n_text_head=p["heads"], n_text_layer=p["layers"],
             n_mels=a.mels if a.mels else (128 if a.vocab == "v3" else 80))
    write_model(a.out, h, a.wtype, a.vocab_layout, a.seed, a.says)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
