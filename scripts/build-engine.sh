#!/usr/bin/env bash
# Builds the image engine (sd-server, sd-cli) and installs it into an installation's engine/
# folder, where the settings' sd_binary_path (engine/sd-cli) finds it.
#
# Usage: scripts/build-engine.sh [SOURCE] [INSTALL_DIR]
#   SOURCE       engine source: a directory or a .tar.gz of one. "" or absent: fetch the pinned
#                commit from the engine's public repository (needs git and network).
#   INSTALL_DIR  the installation (default: demo, the one scripts/run-demo.sh makes).
#
# Environment:
#   KELVRA_ENGINE_BACKEND  auto (default): Metal on macOS, CUDA or Vulkan on Linux when their
#                          development tools and a device are present, else CPU.
#                          cpu | metal | cuda | vulkan force one.
#   KELVRA_ENGINE_JOBS     parallel compile jobs (default: number of CPUs).
#
# Builds are cached per source digest and back end under
# ${XDG_CACHE_HOME:-$HOME/.cache}/kelvra/engine/<sha256>/<backend>/, so a second run with the
# same source only checks that the installation already holds that build. The build happens in
# the cache; the installation's engine is replaced only after a build has succeeded.
set -euo pipefail

repo_url=https://github.com/leejet/stable-diffusion.cpp
pinned_commit=97d2990

fail() { echo "build-engine: $*" >&2; exit 1; }

root=$(cd "$(dirname "$0")/.." && pwd)
source_arg=${1:-}
install_dir=${2:-$root/demo}
backend=${KELVRA_ENGINE_BACKEND:-auto}
jobs=${KELVRA_ENGINE_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/kelvra/engine

command -v cmake >/dev/null || fail "cmake is not installed (scripts/install-deps.sh installs it)"

# The installation must be writable before an 8-minute build starts.
mkdir -p "$install_dir" 2>/dev/null || fail "cannot create the installation folder $install_dir (no write access)"
install_dir=$(cd "$install_dir" && pwd)
engine_dir=$install_dir/engine
if [ -e "$engine_dir" ]; then
  [ -w "$engine_dir" ] || fail "no write access to $engine_dir"
else
  [ -w "$install_dir" ] || fail "no write access to $install_dir"
fi

case "$backend" in
  auto)
    backend=cpu
    if [ "$(uname -s)" = Darwin ]; then
      backend=metal
    elif command -v nvcc >/dev/null && command -v nvidia-smi >/dev/null && nvidia-smi -L >/dev/null 2>&1; then
      backend=cuda
    elif command -v glslc >/dev/null && [ -e /usr/include/vulkan/vulkan.h ] \
      && command -v vulkaninfo >/dev/null && vulkaninfo --summary >/dev/null 2>&1; then
      backend=vulkan
    fi
    ;;
  cpu | metal | cuda | vulkan) ;;
  *) fail "unknown KELVRA_ENGINE_BACKEND '$backend' (auto, cpu, metal, cuda or vulkan)" ;;
esac
backend_flags=()
case "$backend" in
  metal) backend_flags=(-DSD_METAL=ON) ;;
  cuda) backend_flags=(-DSD_CUDA=ON) ;;
  vulkan) backend_flags=(-DSD_VULKAN=ON) ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-engine.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- the source, and its digest (the cache key)
if [ -z "$source_arg" ]; then
  command -v git >/dev/null || fail "git is needed to fetch the engine; give a source folder or archive instead"
  echo "== fetching the engine at $pinned_commit from $repo_url"
  git clone --quiet "$repo_url" "$work/src" >/dev/null 2>&1 || fail "cannot fetch $repo_url"
  git -C "$work/src" checkout --quiet "$pinned_commit" || fail "commit $pinned_commit not found in $repo_url"
  git -C "$work/src" submodule --quiet update --init --recursive || fail "cannot fetch the engine's submodules"
  src=$work/src
  digest=git-$pinned_commit
elif [ -f "$source_arg" ]; then
  case "$source_arg" in
    *.tar.gz | *.tgz) ;;
    *) fail "source $source_arg is neither a folder nor a .tar.gz" ;;
  esac
  digest=$(sha256sum "$source_arg" | cut -d' ' -f1) || fail "cannot read $source_arg"
  src=
elif [ -d "$source_arg" ]; then
  src=$(cd "$source_arg" && pwd)
  # A folder's digest covers the names and contents of its files, not their times.
  digest=$(cd "$src" && find . -type f ! -path './.git/*' -print0 | LC_ALL=C sort -z \
    | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
else
  fail "source $source_arg does not exist"
fi

cache=$cache_root/$digest/$backend
stamp="$digest/$backend"

# ---- already installed?
if [ -x "$engine_dir/sd-server" ] && [ -x "$engine_dir/sd-cli" ] \
  && [ "$(cat "$engine_dir/.engine-build" 2>/dev/null)" = "$stamp" ]; then
  echo "== engine up to date in $engine_dir ($backend, ${digest:0:12})"
  exit 0
fi

# ---- build into the cache unless it holds this build already
if [ ! -x "$cache/bin/sd-server" ] || [ ! -x "$cache/bin/sd-cli" ]; then
  if [ -z "$src" ]; then
    # Unpacked at a fixed place per digest, so that ccache finds its earlier results.
    src=$cache_root/$digest/.src
    rm -rf "$src" && mkdir -p "$src" || fail "cannot create the build cache $cache_root"
    tar xzf "$source_arg" -C "$src" 2>/dev/null || { rm -rf "$src"; fail "source archive $source_arg is broken (tar cannot unpack it)"; }
    # An archive may hold the tree itself or one folder with it.
    if [ ! -f "$src/CMakeLists.txt" ]; then
      inner=$(find "$src" -mindepth 2 -maxdepth 2 -name CMakeLists.txt -printf '%h\n' | head -n1)
      [ -n "$inner" ] && src=$inner
    fi
  fi
  [ -f "$src/CMakeLists.txt" ] && [ -f "$src/include/stable-diffusion.h" ] && [ -d "$src/ggml" ] \
    || fail "source $source_arg is not the engine's source (no CMakeLists.txt, include/stable-diffusion.h or ggml/)"

  mkdir -p "$cache_root" 2>/dev/null || fail "cannot create the build cache $cache_root"
  build=$cache_root/$digest/.build-$backend
  log=$cache_root/$digest/build-$backend.log
  mkdir -p "$build"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  echo "== building the engine ($backend, ${digest:0:12}, $jobs jobs; log: $log)"
  # The cache directory outlives the temporary source, so the build tree is configured anew
  # from this run's source each time.
  rm -rf "$build"
  if ! cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DSD_BUILD_EXAMPLES=ON -DSD_SERVER_BUILD_FRONTEND=OFF -DSD_BUILD_SHARED_LIBS=OFF \
    -DGGML_CCACHE=OFF "${launcher[@]}" "${backend_flags[@]}" >"$log" 2>&1; then
    fail "configuring the engine failed ($backend); see $log"
  fi
  if ! cmake --build "$build" -j "$jobs" --target sd-server sd-cli >>"$log" 2>&1; then
    fail "compiling the engine failed ($backend); see $log"
  fi
  [ -x "$build/bin/sd-server" ] && [ -x "$build/bin/sd-cli" ] \
    || fail "the engine build made no bin/sd-server and bin/sd-cli; see $log"
  rm -rf "$cache.new"
  mkdir -p "$cache.new/bin"
  cp "$build/bin/sd-server" "$build/bin/sd-cli" "$cache.new/bin/"
  rm -rf "$cache" && mv "$cache.new" "$cache"
  rm -rf "$build" "$cache_root/$digest/.src"
fi

# ---- move into place: copy next to the targets, then rename over them
mkdir -p "$engine_dir" || fail "no write access to $engine_dir"
for exe in sd-server sd-cli; do
  cp "$cache/bin/$exe" "$engine_dir/.$exe.new" 2>/dev/null || fail "no write access to $engine_dir"
done
for exe in sd-server sd-cli; do
  mv -f "$engine_dir/.$exe.new" "$engine_dir/$exe"
done
echo "$stamp" >"$engine_dir/.engine-build"
echo "== engine installed in $engine_dir ($backend)"
