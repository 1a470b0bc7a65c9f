#!/usr/bin/env bash
# Throughput of GET /api/status at 16 keep-alive connections (wrk), against a
# reference Go net/http server doing the same work, measured in the same run.
# Prints both rates and the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${BENCH_SECONDS:-10}
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_DEVELOPMENT_BUILD=ON >/dev/null
cmake --build build --target bench_status_server >/dev/null 2>&1
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
GOCACHE="$work/gocache" GO111MODULE=off go build -o "$work/reference" bench/reference/status.go

measure() {  # $1: program; prints requests per second
  "$1" >"$work/addr" &
  local pid=$!
  for _ in $(seq 50); do [ -s "$work/addr" ] && break; sleep 0.1; done
  read -r addr token <"$work/addr"
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "http://$addr/api/status")
  [ "$code" = 200 ] || { echo "status answered $code" >&2; kill $pid; return 1; }
  wrk -t2 -c16 -d"${duration}s" -H "Authorization: Bearer $token" "http://$addr/api/status" >"$work/wrk"
  kill $pid
  wait $pid 2>/dev/null || true
  : >"$work/addr"
  awk '/Requests\/sec/ {print $2}' "$work/wrk"
}

ours=$(measure build/bench/bench_status_server)
ref=$(measure "$work/reference")
ratio=$(awk -v a="$ours" -v b="$ref" 'BEGIN {printf "%.2f", a / b}')
echo "status: quelt-client ${ours} req/s, reference ${ref} req/s, ratio ${ratio} (target >= 1.5)"
