#!/usr/bin/env bash
# Download speed of kelvra-models over three links, each as a ratio against reference tools
# measured in the same run:
#  1. a test host in a network namespace behind a link with 40 ms round trip (vde_switch and
#     wirefilter, 20 ms each way: this kernel has no netem) and 0.1 % packet loss (nftables),
#     the host's connections on CUBIC, 256 MiB:
#     against aria2c -x8 -s8 and against curl (both writing the file);
#  2. the same host over a plain link, each connection held to 10 MB/s by the host: against aria2c;
#  3. loopback, 1 GiB: against the slowest of curl to /dev/null, openssl dgst -sha256 of the same
#     bytes and a write of them with fsync (the limit a verified, durable download cannot beat).
# Speed ratios are reference time / kelvra time (above 1: kelvra is faster).
#
#   sudo bench/download/links.sh [-build DIR] [-rounds N] [-size-mib N] [-loop-mib N]
#
# Needs root for the namespaces; installs its tools with install-deps.sh beside it. The machine
# is shared: run it twice when figures look off.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$here/../../build
rounds=2
size_mib=256
loop_mib=1024
while (($#)); do
  case $1 in
    -build) build=$2; shift 2 ;;
    -rounds) rounds=$2; shift 2 ;;
    -size-mib) size_mib=$2; shift 2 ;;
    -loop-mib) loop_mib=$2; shift 2 ;;
    *) echo "usage: $0 [-build DIR] [-rounds N] [-size-mib N] [-loop-mib N]" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
repo=$(cd "$here/../.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "links.sh: needs root (network namespaces)" >&2; exit 1; }
"$here/install-deps.sh"

# Names and addresses of this run only: other runs may set up their own at the same time.
tag=kvb$$
host=${tag}h client=${tag}c
n=$(($$ % 8192))
slow_net=198.18.$((n / 32)).$(((n % 32) * 8))  # a /29 for the delayed link
plain_net=198.19.$((n / 32)).$(((n % 32) * 8)) # and one for the plain link
addr() { local base=$1 k=$2; echo "${base%.*}.$((${base##*.} + k))"; }
work=$(mktemp -d /tmp/kelvra-links-XXXXXX)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null || true; done
  ip netns del "$host" 2>/dev/null || true
  ip netns del "$client" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

inh() { ip netns exec "$host" "$@"; }
inc() { ip netns exec "$client" env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy \
  -u ALL_PROXY -u HF_TOKEN NO_PROXY='*' no_proxy='*' "$@"; }

ip netns add "$host"
ip netns add "$client"
inh ip link set lo up
inc ip link set lo up

# The delayed link: a switch in each namespace with its tap device, joined by a wirefilter.
inc vde_switch -d -s "$work/swc" -t "${tag}tc" -p "$work/swc.pid"
inh vde_switch -d -s "$work/swh" -t "${tag}th" -p "$work/swh.pid"
wirefilter -v "$work/swc:$work/swh" -d 20 --daemon --pidfile "$work/wf.pid"
inc ip addr add "$(addr "$slow_net" 1)/29" dev "${tag}tc"
inh ip addr add "$(addr "$slow_net" 2)/29" dev "${tag}th"
inh ip addr add "$(addr "$slow_net" 3)/29" dev "${tag}th"
inc ip link set "${tag}tc" up
inh ip link set "${tag}th" up
# 0.1 % of what the host sends on that link is lost, counted where the packets arrive: there they
# are single frames of the link, while on the sender's side one may still stand for many.
inc nft add table inet "$tag"
inc nft add chain inet "$tag" in '{ type filter hook input priority 0; }'
inc nft add rule inet "$tag" in ip saddr "$slow_net/29" counter
inc nft add rule inet "$tag" in ip saddr "$slow_net/29" numgen random mod 1000 0 counter drop

# The plain link.
ip link add "${tag}a" netns "$client" type veth peer name "${tag}b" netns "$host"
inc ip addr add "$(addr "$plain_net" 1)/29" dev "${tag}a"
inh ip addr add "$(addr "$plain_net" 2)/29" dev "${tag}b"
inh ip addr add "$(addr "$plain_net" 3)/29" dev "${tag}b"
inc ip link set "${tag}a" up
inh ip link set "${tag}b" up

# One stand-in host per link, each with its hub and CDN address.
start_hub() { # name, netns runner, hub address, cdn address, manifest, more flags
  local name=$1 run=$2 hub=$3 cdn=$4 manifest=$5
  shift 5
  $run "$bin/kelvra-fake-hub" -files "$manifest" -hub-host "$hub" -cdn-host "$cdn" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 600); do
    grep -q '^hub ' "$work/$name.out" 2>/dev/null && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/$name.err" >&2; exit 1; }
    sleep 0.1
  done
  awk '{print $2}' "$work/$name.out"
}
size=$((size_mib << 20))
loop_size=$((loop_mib << 20))
echo "[{\"repo\":\"bench/model\",\"file\":\"model.bin\",\"size\":$size,\"seed\":1}]" >"$work/slow.json"
echo "[{\"repo\":\"bench/model\",\"file\":\"model.bin\",\"size\":$size,\"seed\":1,\"connection_bytes_per_second\":10000000}]" >"$work/plain.json"
echo "[{\"repo\":\"bench/model\",\"file\":\"model.bin\",\"size\":$loop_size,\"seed\":2}]" >"$work/loop.json"
# The host's connections on the lossy link use CUBIC, the loss-based congestion control most
# servers run: with BBR (this kernel's default) one stream barely notices the loss.
slow_url=$(start_hub slow inh "$(addr "$slow_net" 2)" "$(addr "$slow_net" 3)" "$work/slow.json" -congestion cubic)/bench/model/resolve/main/model.bin
plain_url=$(start_hub plain inh "$(addr "$plain_net" 2)" "$(addr "$plain_net" 3)" "$work/plain.json")/bench/model/resolve/main/model.bin
loop_url=$(start_hub loop inc 127.0.0.1 127.0.0.2 "$work/loop.json")/bench/model/resolve/main/model.bin

# An installation of kelvra-models per link, models in the work folder.
install_for() { # name, url
  local dir=$work/inst-$1
  mkdir -p "$dir/config" "$dir/models"
  cp "$repo/config/profiles.json" "$dir/config/"
  sed 's|"models_dir": *"[^"]*"|"models_dir": "models"|' "$repo/config/settings.json" >"$dir/config/settings.json"
  echo "{\"models\": [{\"id\": \"m\", \"name\": \"M\", \"file_name\": \"model.bin\", \"hf_url\": \"$2\"}]}" >"$dir/config/models.json"
  echo "$dir"
}
slow_inst=$(install_for slow "$slow_url")
plain_inst=$(install_for plain "$plain_url")
loop_inst=$(install_for loop "$loop_url")

now() { date +%s.%N; }
# Seconds a command takes; its output goes to the work folder.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >"$work/last.out" 2>"$work/last.err" || { echo "failed: $*" >&2; tail -5 "$work/last.err" >&2; exit 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}
kelvra() { # installation
  rm -f "$1/models/model.bin"
  (cd "$1" && timed inc "$bin/kelvra-models" download m)
}
aria() { rm -f "$work/aria.bin"; timed inc aria2c -q -x8 -s8 --file-allocation=none --allow-overwrite=true -d "$work" -o aria.bin "$1"; }
curl_file() { rm -f "$work/curl.bin"; timed inc curl -sSfL -o "$work/curl.bin" "$1"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
fmt() { printf '%.2f' "$1"; }

echo "kelvra-models download against reference tools, $(nproc) CPUs, shared machine ($(date -u +%H:%M) UTC)"
inc curl -sS -o /dev/null -I "$slow_url"  # the first one also waits for the address resolution
rtt=$(inc curl -sS -o /dev/null -I -w '%{time_connect}' "$slow_url")
echo "round trip of the delayed link, as a TCP connect takes it: $(awk -v t="$rtt" 'BEGIN {printf "%.0f", t * 1000}') ms"

# 1. Long, lossy path.
ks=() as=() cs=()
for ((r = 0; r < rounds; r++)); do
  ks+=("$(kelvra "$slow_inst")")
  as+=("$(aria "$slow_url")")
done
cs+=("$(curl_file "$slow_url")")
k=$(printf '%s\n' "${ks[@]}" | median) a=$(printf '%s\n' "${as[@]}" | median) c=$(printf '%s\n' "${cs[@]}" | median)
echo "link with 40 ms round trip and 0.1 % loss, ${size_mib} MiB: kelvra $(fmt "$k") s, aria2c -x8 -s8 $(fmt "$a") s, curl $(fmt "$c") s"
echo "  speed kelvra / aria2c: $(ratio "$a" "$k") (goal >= 0.9)   kelvra / curl: $(ratio "$c" "$k") (goal >= 3)"
inc nft list chain inet "$tag" in | awk '/counter/ {for (i = 1; i <= NF; i++) if ($i == "packets") n[++k] = $(i + 1)}
  END {if (k == 2 && n[1] > 0) printf "  packets from the host: %d, dropped: %d (%.2f %%)\n", n[1], n[2], 100 * n[2] / n[1]}'

# 2. Per-connection limit.
ks=() as=()
for ((r = 0; r < rounds; r++)); do
  ks+=("$(kelvra "$plain_inst")")
  as+=("$(aria "$plain_url")")
done
k=$(printf '%s\n' "${ks[@]}" | median) a=$(printf '%s\n' "${as[@]}" | median)
echo "plain link, host sends 10 MB/s per connection, ${size_mib} MiB: kelvra $(fmt "$k") s, aria2c -x8 -s8 $(fmt "$a") s"
echo "  speed kelvra / aria2c: $(ratio "$a" "$k") (goal >= 0.9)"

# 3. Loopback against the machine's own limit.
inc curl -sSfL -o "$work/ref.bin" "$loop_url"
ks=() cn=() sh=() fw=()
for ((r = 0; r < 2 * rounds + 1; r++)); do
  ks+=("$(kelvra "$loop_inst")")
  cn+=("$(timed inc curl -sSfL -o /dev/null "$loop_url")")
  sh+=("$(timed openssl dgst -sha256 "$work/ref.bin")")
  rm -f "$work/fsync.bin"
  fw+=("$(timed dd if="$work/ref.bin" of="$work/fsync.bin" bs=4M conv=fsync status=none)")
done
rm -f "$work/fsync.bin"
k=$(printf '%s\n' "${ks[@]}" | median)
c=$(printf '%s\n' "${cn[@]}" | median) s=$(printf '%s\n' "${sh[@]}" | median) w=$(printf '%s\n' "${fw[@]}" | median)
limit=$(printf '%s\n' "$c" "$s" "$w" | sort -g | tail -1)
echo "loopback, ${loop_mib} MiB: kelvra $(fmt "$k") s; curl to /dev/null $(fmt "$c") s, openssl dgst -sha256 $(fmt "$s") s, write with fsync $(fmt "$w") s"
echo "  kelvra against the slowest of the three: $(ratio "$limit" "$k") (goal >= 0.85)"
echo "  every kelvra round (s): ${ks[*]}"
