#!/usr/bin/env bash
# Builds Kelvra, installs it into ./demo and starts kelvra-server there on the demo engine.
#
# The demo engine (tools/demo-engine) is a TEST-PATTERN GENERATOR that speaks the engine's
# interface; it runs no model. The demo model's file is a small placeholder made here, so
# nothing is downloaded. Point sd_binary_path in demo/config/settings.json at a real engine
# build (and put the real model file in demo/models) to get real images.
#
# Usage: scripts/run-demo.sh [start flags, e.g. -p 18081 -bind localhost -keep-alive 5m]
# Then: curl -s http://localhost:18081/v1/images/generations \
#         -d '{"prompt":"a lighthouse","size":"512x512","response_format":"b64_json"}'
# Ctrl+C stops the server and its engine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

echo "== build"
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_TESTS=OFF >/dev/null
cmake --build build-run -j "$(nproc)"
# The installation layout: bin/ for the programs, engine/ for the engine (settings'
# sd_binary_path is engine/sd-cli), config/ with the shipped configuration.
echo "== install into $root/demo"
cmake --install build-run --prefix "$root/demo" >/dev/null

# The demo model: a single-file checkpoint of the catalogue. Its placeholder carries the
# marker by which the demo engine knows a whole checkpoint. A real file is never replaced.
model=sdxl-turbo
model_file=sd_xl_turbo_1.0_fp16.safetensors
mkdir -p demo/models
if [ ! -s "demo/models/$model_file" ]; then
  printf 'KELVRA-TEST-CHECKPOINT placeholder for the demo engine, not real weights\n' >"demo/models/$model_file"
fi

echo "== kelvra-server start -m $model (demo engine: test patterns, not a real diffusion engine)"
cd demo
exec ./bin/kelvra-server start -m "$model" "$@"
