#!/bin/sh
# Writes a seed corpus for ModelReaderFuzz into the folder $1: small well-formed models of each vocabulary and
# weight type, with the vocabulary left out so that the fuzzer spends its time on the structure.
set -eu
out=${1:?usage: make_seeds.sh FOLDER}
here=$(cd "$(dirname "$0")" && pwd)
ref="$here/../reference/make_model.py"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for spec in "en f16 1" "multi f32 1" "v3 f16 1" "multi q8_0 32" "multi q5_0 32"; do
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
