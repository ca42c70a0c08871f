#!/usr/bin/python3
"""A plain numpy Whisper forward pass over a ggml model file, used by the
engine's tests as an oracle.

Everything is computed in float64 from the file's weights (f16 and quantized
tensors are dequantized exactly as stored), with no shortcuts: it is meant to
be obviously right, not fast.

Outputs (into --out-dir), all raw little-endian:
  mel.f32       float32 [n_mels, n_frames]    log-mel spectrogram fed to the encoder
  encoder.f32   float32 [n_audio_ctx, state]  encoder output after ln_post
  logits.f32    float32 [n_prefix, n_vocab]   decoder logits at every prefix position
  greedy.i32    int32   [n]                   greedy continuation of the prefix
  shapes.json   shapes, the prefix, the special token ids and the options used
"""

import argparse
import json
import os
import struct
import sys
import wave

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
CHUNK_SAMPLES = 30 * SAMPLE_RATE

GGML_TYPE_F32 = 0
GGML_TYPE_F16 = 1
GGML_TYPE_Q5_0 = 6
GGML_TYPE_Q8_0 = 8
QK = 32
HPARAM_NAMES = ("n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
                "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype")


# --- model file -------------------------------------------------------------

class Model:
    def __init__(self, path):
        with open(path, "rb") as f:
            buf = f.read()
        pos = 0

        def take(n):
            nonlocal pos
            if pos + n > len(buf):
                raise ValueError("truncated model file at byte %d" % pos)
            out = buf[pos:pos + n]
            pos += n
            return out

        def i32():
            return struct.unpack("<i", take(4))[0]

        magic = struct.unpack("<I", take(4))[0]
        if magic != 0x67676D6C:
            raise ValueError("bad magic 0x%08x" % magic)
        self.h = {name: i32() for name in HPARAM_NAMES}
        n_mel, n_fft = i32(), i32()
        self.filters = np.frombuffer(take(4 * n_mel * n_fft), dtype="<f4").reshape(n_mel, n_fft).astype(np.float64)
        n_tokens = i32()
        self.tokens = [take(i32()) for _ in range(n_tokens)]
        self.tensors = {}
        while pos < len(buf):
            n_dims, name_len, ttype = i32(), i32(), i32()
            ne = [i32() for _ in range(n_dims)]
            name = take(name_len).decode()
            count = int(np.prod(ne))
            shape = tuple(reversed(ne))
            if ttype == GGML_TYPE_F32:
                data = np.frombuffer(take(4 * count), dtype="<f4")
            elif ttype == GGML_TYPE_F16:
                data = np.frombuffer(take(2 * count), dtype="<f2")
            elif ttype == GGML_TYPE_Q8_0:
                data = dequantize_q8_0(take(34 * count // QK))
            elif ttype == GGML_TYPE_Q5_0:
                data = dequantize_q5_0(take(22 * count // QK))
            else:
                raise ValueError("unsupported tensor type %d for %s" % (ttype, name))
            self.tensors[name] = data.astype(np.float64).reshape(shape)
        self.special = special_tokens(self.h["n_vocab"])

    def t(self, name):
        return self.tensors[name]


def dequantize_q8_0(raw):
    rec = np.frombuffer(raw, dtype=[("d", "<f2"), ("qs", "i1", (QK,))])
    return (rec["d"].astype(np.float32)[:, None] * rec["qs"].astype(np.float32)).reshape(-1)


def dequantize_q5_0(raw):
    rec = np.frombuffer(raw, dtype=[("d", "<f2"), ("qh", "<u4"), ("qs", "u1", (16,))])
    qs = rec["qs"].astype(np.int32)
    qh = rec["qh"].astype(np.int64)
    bits = np.arange(16)
    lo = (qs & 0x0F) | (((qh[:, None] >> bits) & 1) << 4)
    hi = (qs >> 4) | (((qh[:, None] >> (bits + 16)) & 1) << 4)
    q = np.concatenate([lo, hi], axis=1) - 16
    return (rec["d"].astype(np.float32)[:, None] * q.astype(np.float32)).reshape(-1)


def special_tokens(n_vocab):
    regular, n_lang = {51864: (50256, 99), 51865: (50257, 99), 51866: (50257, 100)}[n_vocab]
    sot = regular + 1
    return dict(n_vocab=n_vocab, multilingual=n_vocab >= 51865, eot=regular, sot=sot, first_language=sot + 1,
                languages=n_lang, translate=sot + n_lang + 1, transcribe=sot + n_lang + 2,
                startoflm=sot + n_lang + 3, startofprev=sot + n_lang + 4, nospeech=sot + n_lang + 5,
                notimestamps=sot + n_lang + 6, timestamp_begin=sot + n_lang + 7)


# --- mel spectrogram ----------------------------------------------------------

def log_mel(samples, filters, n_frames):
    """Samples are followed by 30 s of silence; a periodic Hann window of 400
    points every 160 samples, centred (reflect padding of 200 on both sides),
    the last STFT frame dropped; power spectrum through the filter bank,
    log10 clamped at 1e-10 and at (maximum - 8), then (x + 4) / 4. The maximum
    is taken over every computed frame. Returns the first n_frames frames."""
    x = np.concatenate([np.asarray(samples, dtype=np.float64), np.zeros(CHUNK_SAMPLES)])
    padded = np.pad(x, (N_FFT // 2, N_FFT // 2), mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    total = 1 + (len(padded) - N_FFT) // HOP
    frames = np.lib.stride_tricks.as_strided(padded, shape=(total, N_FFT),
                                             strides=(padded.strides[0] * HOP, padded.strides[0]))
    spectrum = np.fft.rfft(frames * window, axis=1)[:-1]
    power = np.abs(spectrum) ** 2
    mel = filters @ power.T
    logspec = np.log10(np.maximum(mel, 1e-10))
    logspec = np.maximum(logspec, logspec.max() - 8.0)
    logspec = (logspec + 4.0) / 4.0
    return logspec[:, :n_frames]


# --- layers -----------------------------------------------------------------

def erf(x):
    # Abramowitz & Stegun 7.1.26, |error| < 1.5e-7.
    s = np.sign(x)
    a = np.abs(x)
    t = 1.0 / (1.0 + 0.3275911 * a)
    y = 1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * \
        np.exp(-a * a)
    return s * y


def gelu(x, kind):
    if kind == "tanh":
        return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))
    return 0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def conv1d(x, w, b, stride):
    """x [in, T], w [out, in, 3], padding 1."""
    xp = np.pad(x, ((0, 0), (1, 1)))
    t_out = (x.shape[1] + 2 - 3) // stride + 1
    y = np.zeros((w.shape[0], t_out))
    for k in range(3):
        cols = xp[:, k:k + stride * (t_out - 1) + 1:stride]
        y += w[:, :, k] @ cols
    return y + b.reshape(-1, 1)


def linear(m, prefix, x, bias=True):
    y = x @ m.t(prefix + ".weight").T
    if bias:
        y = y + m.t(prefix + ".bias")
    return y


# Storage of the cross-attention keys and values: "f16" rounds them to half precision, as an engine that keeps
# them in half precision does.
CROSS_KV = "f64"


def attention(m, prefix, x, kv, n_head, causal, cross=False):
    q = linear(m, prefix + ".query", x)
    k = linear(m, prefix + ".key", kv, bias=False)
    v = linear(m, prefix + ".value", kv)
    if cross and CROSS_KV == "f16":
        k = k.astype(np.float32).astype(np.float16).astype(np.float64)
        v = v.astype(np.float32).astype(np.float16).astype(np.float64)
    n, state = q.shape
    d = state // n_head
    out = np.zeros_like(q)
    for hd in range(n_head):
        sl = slice(hd * d, (hd + 1) * d)
        scores = q[:, sl] @ k[:, sl].T / np.sqrt(d)
        if causal:
            scores = scores + np.triu(np.full((n, k.shape[0]), -np.inf), k=1 + k.shape[0] - n)
        scores -= scores.max(axis=-1, keepdims=True)
        p = np.exp(scores)
        p /= p.sum(axis=-1, keepdims=True)
        out[:, sl] = p @ v[:, sl]
    return linear(m, prefix + ".out", out)


def mlp(m, prefix, x, gelu_kind):
    return linear(m, prefix + ".mlp.2", gelu(linear(m, prefix + ".mlp.0", x), gelu_kind))


def encode(m, mel, gelu_kind):
    """mel [n_mels, 2 * n_ctx] -> [n_ctx, state]."""
    x = gelu(conv1d(mel, m.t("encoder.conv1.weight"), m.t("encoder.conv1.bias"), 1), gelu_kind)
    x = gelu(conv1d(x, m.t("encoder.conv2.weight"), m.t("encoder.conv2.bias"), 2), gelu_kind)
    x = x.T
    x = x + m.t("encoder.positional_embedding")[:x.shape[0]]
    for i in range(m.h["n_audio_layer"]):
        p = "encoder.blocks.%d" % i
        y = layer_norm(x, m.t(p + ".attn_ln.weight"), m.t(p + ".attn_ln.bias"))
        x = x + attention(m, p + ".attn", y, y, m.h["n_audio_head"], causal=False)
        y = layer_norm(x, m.t(p + ".mlp_ln.weight"), m.t(p + ".mlp_ln.bias"))
        x = x + mlp(m, p, y, gelu_kind)
    return layer_norm(x, m.t("encoder.ln_post.weight"), m.t("encoder.ln_post.bias"))


def decode(m, tokens, audio, gelu_kind):
    """Logits [len(tokens), n_vocab] for every position of `tokens`."""
    emb = m.t("decoder.token_embedding.weight")
    x = emb[np.asarray(tokens)] + m.t("decoder.positional_embedding")[:len(tokens)]
    for i in range(m.h["n_text_layer"]):
        p = "decoder.blocks.%d" % i
        y = layer_norm(x, m.t(p + ".attn_ln.weight"), m.t(p + ".attn_ln.bias"))
        x = x + attention(m, p + ".attn", y, y, m.h["n_text_head"], causal=True)
        y = layer_norm(x, m.t(p + ".cross_attn_ln.weight"), m.t(p + ".cross_attn_ln.bias"))
        x = x + attention(m, p + ".cross_attn", y, audio, m.h["n_text_head"], causal=False, cross=True)
        y = layer_norm(x, m.t(p + ".mlp_ln.weight"), m.t(p + ".mlp_ln.bias"))
        x = x + mlp(m, p, y, gelu_kind)
    x = layer_norm(x, m.t("decoder.ln.weight"), m.t("decoder.ln.bias"))
    return x @ emb.T


def greedy(m, prefix, audio, max_tokens, text_only, gelu_kind):
    """Argmax continuation until end of text or max_tokens; with text_only,
    every special token except end of text is masked out."""
    sp = m.special
    tokens = list(prefix)
    out = []
    limit = m.h["n_text_ctx"]
    while len(out) < max_tokens and len(tokens) < limit:
        logits = decode(m, tokens, audio, gelu_kind)[-1]
        if text_only:
            logits = logits.copy()
            logits[sp["eot"] + 1:] = -np.inf
        tok = int(np.argmax(logits))
        out.append(tok)
        if tok == sp["eot"]:
            break
        tokens.append(tok)
    return out


# --- input ------------------------------------------------------------------

def read_audio(path):
    if path.endswith(".wav"):
        with wave.open(path, "rb") as w:
            if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != SAMPLE_RATE:
                raise ValueError("expected 16 kHz mono 16-bit WAV")
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def test_signal(seconds, seed):
    """A deterministic speech-like test signal: gliding harmonics with an
    envelope, plus a little noise."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SAMPLE_RATE)
    t = np.arange(n) / SAMPLE_RATE
    f0 = 140 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / SAMPLE_RATE
    x = sum(np.sin(k * phase) / k for k in range(1, 8))
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3.0 * t) ** 2
    return (0.2 * env * x + 0.01 * rng.standard_normal(n)).astype(np.float32)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", required=True)
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--audio", help="raw float32 little-endian 16 kHz mono, or a 16-bit .wav")
    src.add_argument("--tone", type=float, metavar="SECONDS", help="use the built-in test signal of this length")
    ap.add_argument("--write-audio", help="also write the samples used as raw float32 here")
    ap.add_argument("--seed", type=int, default=7, help="noise seed of --tone")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--audio-ctx", type=int, default=0,
                    help="encoder positions (mel frames / 2); 0 = the file's n_audio_ctx (the full 30 s window)")
    ap.add_argument("--prefix", default="",
                    help="comma-separated token ids; default start of transcript (+ en, transcribe on "
                         "multilingual models) + no timestamps")
    ap.add_argument("--greedy", type=int, default=0, metavar="N", help="greedy tokens to generate after the prefix")
    ap.add_argument("--text-only", action="store_true", help="mask special tokens except end of text in greedy")
    ap.add_argument("--gelu", choices=["erf", "tanh"], default="erf")
    ap.add_argument("--cross-kv", choices=["f64", "f16"], default="f64",
                    help="precision of the decoder's cross-attention keys and values")
    a = ap.parse_args(argv)
    global CROSS_KV
    CROSS_KV = a.cross_kv

    m = Model(a.model)
    sp = m.special
    samples = read_audio(a.audio) if a.audio else test_signal(a.tone, a.seed)
    if a.write_audio:
        np.asarray(samples, dtype="<f4").tofile(a.write_audio)
    n_ctx = a.audio_ctx or m.h["n_audio_ctx"]
    if n_ctx > m.h["n_audio_ctx"]:
        ap.error("--audio-ctx above the file's n_audio_ctx")
    if a.prefix:
        prefix = [int(s) for s in a.prefix.split(",")]
    elif sp["multilingual"]:
        prefix = [sp["sot"], sp["first_language"], sp["transcribe"], sp["notimestamps"]]
    else:
        prefix = [sp["sot"], sp["notimestamps"]]

    os.makedirs(a.out_dir, exist_ok=True)
    mel = log_mel(samples, m.filters, 2 * n_ctx)
    audio = encode(m, mel, a.gelu)
    logits = decode(m, prefix, audio, a.gelu)
    tokens = greedy(m, prefix, audio, a.greedy, a.text_only, a.gelu) if a.greedy else []

    mel.astype("<f4").tofile(os.path.join(a.out_dir, "mel.f32"))
    audio.astype("<f4").tofile(os.path.join(a.out_dir, "encoder.f32"))
    logits.astype("<f4").tofile(os.path.join(a.out_dir, "logits.f32"))
    np.asarray(tokens, dtype="<i4").tofile(os.path.join(a.out_dir, "greedy.i32"))
    info = dict(hparams=m.h, samples=len(samples), audio_ctx=n_ctx, gelu=a.gelu, text_only=a.text_only,
                mel=list(mel.shape), encoder=list(audio.shape), logits=list(logits.shape), greedy=tokens,
                prefix=prefix, special=sp, stored_tokens=len(m.tokens))
    with open(os.path.join(a.out_dir, "shapes.json"), "w") as f:
        json.dump(info, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
