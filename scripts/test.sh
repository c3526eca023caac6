#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings as errors, runs the unit and
# integration tests, then builds again with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs them there too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "== build (warnings are errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

# The real engine from its source snapshot, when there is one: built once per snapshot (cached
# under ~/.cache/kelvra/engine), with a zero-weight model for it. Without the snapshot the
# real-engine tests report themselves skipped.
# KELVRA_ENGINE_SOURCE names the snapshot; otherwise it is looked for in ../shared/engine/ beside
# the checkout.
engine_src=${KELVRA_ENGINE_SOURCE:-$(pwd)/../shared/engine/sd-engine-src.tar.gz}
if [ -f "$engine_src" ]; then
  echo "== real engine"
  KELVRA_ENGINE_BACKEND=cpu KELVRA_ENGINE_JOBS=$jobs bash scripts/build-engine.sh "$engine_src" build/real-engine
  mkdir -p build/real-engine/models
  build/bin/gguf-zero "$(dirname "$engine_src")/sdxs-tensors.tsv" build/real-engine/models/sdxs-zero.gguf
  export KELVRA_REAL_ENGINE=$(pwd)/build/real-engine/engine KELVRA_REAL_MODEL=$(pwd)/build/real-engine/models/sdxs-zero.gguf
else
  echo "== no engine source at $engine_src: the real-engine tests are skipped"
fi

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

echo "== build with sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVRA_WERROR=ON -DKELVRA_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
echo "== all tests passed"
