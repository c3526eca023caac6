#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need.
# Idempotent and quiet when everything is already there.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config git
  libcpp-httplib-dev libbrotli-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libre2-dev libfmt-dev zlib1g-dev libgtest-dev libgmock-dev
  curl iproute2 procps psmisc
  libpng-dev libjpeg62-turbo-dev libwebp-dev libgtk-3-dev libwebkit2gtk-4.1-dev chromium xvfb xauth libx11-dev
  libexiv2-dev python3
)
# "fuzz": also the compiler and runtime of the fuzzing script (scripts/fuzz-imagemeta.sh).
if [ "${1:-}" = fuzz ]; then pkgs+=(clang libclang-rt-14-dev); fi
missing=()
# Node and npm build the panel's front end; a machine that has them from elsewhere keeps its own.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq >/dev/null
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
