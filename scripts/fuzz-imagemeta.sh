#!/usr/bin/env bash
# Fuzzes the image settings reader (internal/imagemeta) with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer. Not part of the everyday tests.
#   bash scripts/fuzz-imagemeta.sh [SECONDS]     (default 600)
# Builds into build-fuzz/, keeps its corpus there between runs, and prints libFuzzer's
# figures; a finding leaves a crash-* file in build-fuzz/ and a non-zero exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
bash scripts/install-deps.sh fuzz
out=build-fuzz
mkdir -p "$out/corpus"
src=internal/imagemeta
clang++ -std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -Wno-deprecated-declarations -I. \
  "$src/record.cpp" "$src/read.cpp" "$src/exif.cpp" "$src/fuzz/read_fuzz.cpp" \
  -lpng -lexiv2 -o "$out/imagemeta_fuzz"
# Seeds: the test images and the text forms.
cp -n "$src"/testdata/*.png "$src"/testdata/*.jpg "$src"/testdata/*.webp "$out/corpus/" 2>/dev/null || true
printf 'a cat\nNegative prompt: dog\nSteps: 8, Sampler: euler, CFG scale: 1.0, Seed: 42, Size: 1024x1024, Model: m, Lora hashes: "a: 1, b: 2", SDCPP: {"schema":"sdcpp.image.params/v1","loras":[{"name":"x","multiplier":0.5}]}' > "$out/corpus/params.txt"
printf '{"kelvra":"0.4.0","prompt":"p","layout":{"items":[]},"seed":1,"loras":[{"name":"x","weight":1}]}' > "$out/corpus/record.json"
cd "$out"
start=$(date +%s)
set +e
./imagemeta_fuzz -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 corpus 2> fuzz.log
rc=$?
set -e
end=$(date +%s)
grep -E '^(stat::|#[0-9]+ +DONE)' fuzz.log || true
tail -n 3 fuzz.log
echo "fuzz-imagemeta: $((end - start)) s, exit status $rc, corpus $(ls corpus | wc -l) inputs, findings: $(ls crash-* leak-* timeout-* oom-* 2>/dev/null | wc -l)"
exit $rc
