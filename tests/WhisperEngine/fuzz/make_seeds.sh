#!/bin/sh
# Writes a seed corpus for ModelReaderFuzz into the folder $1: small well-formed models of each vocabulary and
# weight type, with the vocabulary left out so that the fuzzer spends its time on the structure. Every seed must load:
# the state is at least 4 (the sinusoidal positional embedding has state / 2 columns of each kind, so a state of 1
# gives it no columns at all) and 32 for the quantized types (one block per row).
set -eu
out=${1:?usage: make_seeds.sh FOLDER}
here=$(cd "$(dirname "$0")" && pwd)
ref="$here/../reference/make_model.py"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for spec in "en f16 4" "multi f32 4" "v3 f16 4" "multi q8_0 32" "multi q5_0 32"; do
  set -- $spec
  /usr/bin/python3 "$ref" --out "$tmp/m.bin" --vocab "$1" --wtype "$2" --state "$3" --heads 1 --layers 1 \
    --audio-ctx 2 --text-ctx 4 >/dev/null
  /usr/bin/python3 - "$tmp/m.bin" "$out/seed-$1-$2.bin" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
rows, cols = struct.unpack_from("<ii", data, 48)
vocab = 56 + rows * cols * 4
count = struct.unpack_from("<i", data, vocab)[0]
at = vocab + 4
for _ in range(count):
    at += 4 + struct.unpack_from("<I", data, at)[0]
open(sys.argv[2], "wb").write(data[:vocab] + struct.pack("<i", 0) + data[at:])
PY
done
