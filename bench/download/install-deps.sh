#!/usr/bin/env bash
# What the link benchmark needs beyond the build: aria2c and curl as references, vde_switch and
# wirefilter for the delayed link (this kernel may lack netem), nftables for the packet loss,
# iproute2 for the namespaces, openssl for the hashing reference. Debian packages only.
set -euo pipefail
need=()
for pair in aria2c:aria2 curl:curl vde_switch:vde2 wirefilter:vde2 nft:nftables ip:iproute2 openssl:openssl; do
  command -v "${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
if ((${#need[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  # shellcheck disable=SC2046
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(printf '%s\n' "${need[@]}" | sort -u) >/dev/null
fi
