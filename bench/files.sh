#!/usr/bin/env bash
# Throughput of a large download and upload through the client's files relay
# (GET /api/files/download, POST /api/files/upload of `quelt-client --serve`)
# against the same transfer made directly with curl to the development
# appliance, measured in the same run; and the client's resident memory
# growth while it relays. Prints both rates, the ratios and the growth.
#   BENCH_SIZE_MB  size of the file (default 2048)
#   BENCH_BUILD    build folder (default build)
#   BENCH_ROUNDS   interleaved rounds of direct and relayed transfers (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/tools/serving.sh"
build=${BENCH_BUILD:-build}
size_mb=${BENCH_SIZE_MB:-2048}

if [ -z "${QUELT_BENCH_INNER:-}" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_DEVELOPMENT_BUILD=ON >/dev/null
  CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 cmake --build "$build" --target quelt-client corvel-sim >/dev/null
  # A private profile with its own Secret Service, as tools/run.sh does.
  exec env QUELT_BENCH_INNER=1 BENCH_BUILD="$build" bash internal/secret/keyring_session.sh bash "$root/bench/files.sh"
fi

bin=$root/$build/cmd/quelt-client/quelt-client
sim=$root/$build/tools/corvel-sim/corvel-sim
work=$(mktemp -d "${TMPDIR:-/tmp}/quelt-bench-files-XXXXXX")
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# The appliance's demo shares live in a folder of this run.
TMPDIR=$work "$sim" --base-path /quelt >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^password:' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
addr=$(awk '/^address:/ {print $2}' "$work/sim.out")
user=$(awk '/^user:/ {print $2}' "$work/sim.out")
password=$(awk '/^password:/ {print $2}' "$work/sim.out")
[ -n "$addr" ] || { echo "corvel-sim did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }
appliance=https://$addr/quelt

export QUELT_CONTROL_SOCKET=$work/control.sock QUELT_CONTROL_OWNER_UID=$(id -u)
"$bin" --serve 2>"$work/client.log" &
client=$!
pids+=($client)
url=$(serving_url "$work/client.log")
base=${url%%/?token=*}
token=${url##*token=}
auth="Authorization: Bearer $token"

curl -s -o /dev/null -H "$auth" -H 'Content-Type: application/json' \
  -d "{\"corvel\":\"$addr\",\"username\":\"$user\",\"password\":\"$password\"}" "$base/api/config"
curl -s -o /dev/null -H "$auth" "$base/api/features"

# A session of our own with the appliance for the direct transfers.
jar=$work/cookies
curl -sk -c "$jar" -o /dev/null -H "Origin: https://$addr" \
  --data-urlencode "username=$user" --data-urlencode "password=$password" -d 'redirectTo=%2F' "$appliance/login"
grep -q quelt_session "$jar" || { echo "cannot log in to corvel-sim" >&2; exit 1; }

share=Documents
# The file sent and fetched: sparse, so making it costs nothing.
truncate -s "${size_mb}M" "$work/payload.bin"
bytes=$((size_mb * 1024 * 1024))

mem() {  # $1: VmRSS or VmHWM of the client, in KiB
  awk -v k="$1:" '$1 == k {print $2}' "/proc/$client/status"
}
reset_peak() {  # the client's VmHWM starts again from its VmRSS
  echo 5 >"/proc/$client/clear_refs"
}
check_size() {  # $1: what, $2: bytes that arrived
  [ "$2" = "$bytes" ] || { echo "$1: $2 bytes instead of $bytes" >&2; exit 1; }
}

# Rounds of direct and relayed transfers, interleaved so a busy neighbour on
# the machine weighs on both sides alike; the medians are reported.
rounds=${BENCH_ROUNDS:-3}
: >"$work/results"
for round in $(seq "$rounds"); do
  # Direct upload first, so there is a file to download.
  direct_up=$(curl -sk -b "$jar" -o "$work/answer" -w '%{speed_upload}' -X POST -T "$work/payload.bin" \
    -H "Origin: https://$addr" -H 'Content-Type: application/octet-stream' \
    "$appliance/api/files/upload?share=$share&path=&name=direct.bin")
  grep -q "\"size\":$bytes" "$work/answer" || { echo "direct upload: $(cat "$work/answer")" >&2; exit 1; }

  reset_peak
  rss1=$(mem VmRSS)
  relay_up=$(curl -s -H "$auth" -o "$work/answer" -w '%{speed_upload}' -X POST -T "$work/payload.bin" \
    -H 'Content-Type: application/octet-stream' "$base/api/files/upload?share=$share&path=&name=relayed.bin")
  grep -q "\"size\":$bytes" "$work/answer" || { echo "relayed upload: $(cat "$work/answer")" >&2; exit 1; }
  hwm2=$(mem VmHWM)

  read -r direct_down got < <(curl -sk -b "$jar" -o /dev/null -w '%{speed_download} %{size_download}\n' \
    "$appliance/api/files/download?share=$share&path=direct.bin")
  check_size "direct download" "$got"

  reset_peak
  rss0=$(mem VmRSS)
  read -r relay_down got < <(curl -s -H "$auth" -o /dev/null -w '%{speed_download} %{size_download}\n' \
    "$base/api/files/download?share=$share&path=direct.bin")
  check_size "relayed download" "$got"
  hwm1=$(mem VmHWM)

  echo "$direct_down $relay_down $direct_up $relay_up $((hwm1 - rss0)) $((hwm2 - rss1)) $rss0" >>"$work/results"
done

awk -v mb="$size_mb" -v rounds="$rounds" '
function median(a, n,   i, j, t) {
  for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ n++; dd[n] = $1; rd[n] = $2; du[n] = $3; ru[n] = $4; qd[n] = $2 / $1; qu[n] = $4 / $3
  if ($5 > gd) gd = $5; if ($6 > gu) gu = $6; rss = $7 }
END {
  printf "files: %d MiB x %d rounds, medians\n", mb, rounds
  printf "files: download: relayed %.1f MB/s, direct %.1f MB/s, ratio %.2f (target >= 0.9)\n", median(rd, n) / 1e6, median(dd, n) / 1e6, median(qd, n)
  printf "files: upload:   relayed %.1f MB/s, direct %.1f MB/s, ratio %.2f (target >= 0.9)\n", median(ru, n) / 1e6, median(du, n) / 1e6, median(qu, n)
  printf "files: client resident memory growth at its peak: download %.1f MB, upload %.1f MB (target < 16 MB; %.1f MB before)\n", gd * 1024 / 1e6, gu * 1024 / 1e6, rss * 1024 / 1e6
}' "$work/results"
