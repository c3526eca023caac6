#!/usr/bin/env bash
# Fuzzes the gateway (request head limits, front checks, routes, proxy) with libFuzzer from
# Debian's clang: the harness sends each input as one connection to gateway_fuzz_host, which
# must stay alive. Not part of the everyday tests.
#   scripts/fuzz-gateway.sh [seconds]      (default 600)
# Needs a build in build/ (cmake --build build --target gateway_fuzz_host).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
bash scripts/install-deps.sh
build="${KELVRA_BUILD_DIR:-build}"
host="$build/bin/gateway_fuzz_host"
[ -x "$host" ] || cmake --build "$build" -j4 --target gateway_fuzz_host
work="$(mktemp -d /tmp/kelvra-fuzz-run-XXXXXX)"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address tests/fuzz/gateway_fuzz.cpp -o "$work/gateway_fuzz"

"$host" >"$work/port" 2>"$work/host.err" &
hostpid=$!
trap 'kill "$hostpid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(head -n1 "$work/port")"
[ -n "$port" ] || { echo "the fuzz host did not start" >&2; cat "$work/host.err" >&2; exit 1; }

# A few well-formed requests to start from.
mkdir -p "$work/corpus"
printf 'GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n' >"$work/corpus/models"
printf 'POST /v1/images/generations HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 44\r\n\r\n{"prompt":"a cat","size":"64x64","n":1}    ' >"$work/corpus/generate"
printf 'POST /sdapi/v1/txt2img HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{"a"\r\n0\r\n\r\n' >"$work/corpus/chunked"
printf 'OPTIONS /v1/images/edits HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:3000\r\nAccess-Control-Request-Headers: x-stainless-os\r\n\r\n' >"$work/corpus/preflight"
printf 'GET /kelvra/status HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer fuzz%%41key\r\n\r\nGET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n' >"$work/corpus/pipelined"
printf 'POST /v1/images/generations HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n{"a"}' >"$work/corpus/expect"

echo "fuzzing the gateway on port $port for $seconds s (work folder $work)"
rss_before="$(awk '/VmRSS/ {print $2}' /proc/$hostpid/status)"
KELVRA_FUZZ_PORT="$port" KELVRA_FUZZ_PID="$hostpid" "$work/gateway_fuzz" -max_total_time="$seconds" \
  -max_len=70000 -timeout=20 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" 2>&1 | grep -v '^#[0-9]' | tail -n 40
rss_after="$(awk '/VmRSS/ {print $2}' /proc/$hostpid/status)"
echo "fuzz host alive: $(kill -0 "$hostpid" 2>/dev/null && echo yes || echo no); resident memory ${rss_before} kB before, ${rss_after} kB after"
