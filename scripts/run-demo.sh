#!/usr/bin/env bash
# Builds Kelvra, installs it into ./demo and starts the control panel there on the demo engine.
#
# The demo engine (tools/demo-engine) is a TEST-PATTERN GENERATOR that speaks the engine's
# interface; it runs no model. The demo model's file is a small placeholder made here, so
# nothing is downloaded and the panel can start its server with it at once. Point
# sd_binary_path in demo/config/settings.json at a real engine build (and put the real model
# file in demo/models) to get real images.
#
# With a display the panel opens its window; without one (or with --serve) it runs headless
# and prints the address to open in a browser. Ctrl+C ends the panel and its server.
#
# Usage: scripts/run-demo.sh [--serve]
#        scripts/run-demo.sh server [start flags]   # only kelvra-server, as before the panel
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
# A real engine that scripts/build-engine.sh put into demo/engine stays: the install would put
# the demo engine over it.
real_engine=
if [ -f demo/engine/.engine-build ]; then
  real_engine=$(mktemp -d)
  cp -p demo/engine/sd-server demo/engine/sd-cli "$real_engine/"
fi
cmake --install build-run --prefix "$root/demo" >/dev/null
if [ -n "$real_engine" ]; then
  cp -p "$real_engine/sd-server" "$real_engine/sd-cli" demo/engine/
  rm -rf "$real_engine"
fi

# The demo model: a single-file checkpoint of the catalogue. Its placeholder carries the
# marker by which the demo engine knows a whole checkpoint. A real file is never replaced.
model=sdxl-turbo
model_file=sd_xl_turbo_1.0_fp16.safetensors
placeholder='KELVRA-TEST-CHECKPOINT placeholder for the demo engine, not real weights'
mkdir -p demo/models
if [ -n "$real_engine" ]; then
  # A real engine cannot load the placeholder: the panel asks for a real download instead.
  if [ "$(head -c 200 "demo/models/$model_file" 2>/dev/null)" = "$placeholder" ]; then rm -f "demo/models/$model_file"; fi
elif [ ! -s "demo/models/$model_file" ]; then
  printf '%s\n' "$placeholder" >"demo/models/$model_file"
fi

cd demo
if [ "${1:-}" = "server" ]; then
  shift
  echo "== kelvra-server start -m $model (demo engine: test patterns, not a real diffusion engine)"
  exec ./bin/kelvra-server start -m "$model" "$@"
fi
if [ "${1:-}" != "--serve" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "== kelvra-gui (demo engine: test patterns, not a real diffusion engine)"
  exec ./bin/kelvra-gui
fi
echo "== kelvra-gui --serve (no display: open the address below in a browser)"
exec ./bin/kelvra-gui --serve
