#!/usr/bin/env bash
# The shared folders end to end against the development appliance, each
# measure against the same transfer made directly with curl in the same run:
#   - cold hydration of a 1 GiB file by `cat` through the desktop client's
#     mount against `curl` downloading it (ratio, and the client's resident
#     memory growth and peak);
#   - the first `ls -l` of a folder of 10,000 files against `curl` fetching
#     the same listing, with the provider's own share of the time (from its
#     log) to show what dominates;
#   - both again with 20 ms added to every files request of the appliance.
# Each latency gets a fresh appliance, profile and client.
#   BENCH_LATENCIES  added latencies in ms (default "0 20")
#   BENCH_BUILD      build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/tools/serving.sh"
build=${BENCH_BUILD:-build}
latencies=${BENCH_LATENCIES:-0 20}

if [ -z "${QUELT_BENCH_INNER:-}" ]; then
  [ -c /dev/fuse ] || { echo "drive bench: /dev/fuse is missing" >&2; exit 1; }
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_DEVELOPMENT_BUILD=ON >/dev/null
  CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 cmake --build "$build" --target quelt-client corvel-sim >/dev/null
  # A private profile with its own Secret Service, as tools/run.sh does.
  exec env QUELT_BENCH_INNER=1 BENCH_BUILD="$build" bash internal/secret/keyring_session.sh bash "$root/bench/drive.sh"
fi

bin=$root/$build/cmd/quelt-client/quelt-client
sim=$root/$build/tools/corvel-sim/corvel-sim
work=$(mktemp -d "${TMPDIR:-/tmp}/quelt-bench-drive-XXXXXX")
pids=()
shares=
client=
stop_round() {
  if [ -n "$client" ]; then "$bin" quit >/dev/null 2>&1 || kill "$client" 2>/dev/null || true; fi
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "$shares" ] && grep -q " $shares fuse" /proc/mounts; then fusermount3 -u -z "$shares" 2>/dev/null || true; fi
  pids=()
  client=
}
trap 'stop_round; rm -rf "$work"' EXIT

now() { date +%s%N; }
secs() { echo "scale=3; ($2 - $1) / 1000000000" | bc; }
ratio() { echo "scale=2; $1 / $2" | bc; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
drop() { if [ "$(id -u)" = 0 ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi; }

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "busiest other processes:"
ps -eo pcpu,comm --sort=-pcpu | sed -n '2,6p' | sed 's/^/  /'
echo

for latency in $latencies; do
  round=$work/latency-$latency
  mkdir -p "$round/home" "$round/data" "$round/config" "$round/state" "$round/run" "$round/sim"
  chmod 700 "$round/run"
  export HOME=$round/home XDG_DATA_HOME=$round/data XDG_CONFIG_HOME=$round/config XDG_STATE_HOME=$round/state \
    XDG_RUNTIME_DIR=$round/run
  export QUELT_CONTROL_SOCKET=$round/control.sock QUELT_CONTROL_OWNER_UID=$(id -u)
  shares=$HOME/Quelt

  TMPDIR=$round/sim "$sim" --base-path /quelt --no-pbx --files-scale --files-latency "${latency}ms" \
    >"$round/sim.out" 2>"$round/sim.err" &
  pids+=($!)
  for _ in $(seq 300); do grep -q '^files:' "$round/sim.out" 2>/dev/null && break; sleep 0.1; done
  addr=$(awk '/^address:/ {print $2}' "$round/sim.out")
  user=$(awk '/^user:/ {print $2}' "$round/sim.out")
  password=$(awk '/^password:/ {print $2}' "$round/sim.out")
  files=$(awk '/^files:/ {print $2}' "$round/sim.out")
  [ -n "$files" ] || { echo "corvel-sim did not start:" >&2; cat "$round/sim.err" >&2; exit 1; }
  appliance=https://$addr/quelt

  # The account is saved through a --serve client, then the desktop client
  # starts with it and mounts the shares.
  "$bin" --serve 2>"$round/setup.log" &
  setup=$!
  url=$(serving_url "$round/setup.log")
  curl -s -o /dev/null -H "Authorization: Bearer ${url##*token=}" -H 'Content-Type: application/json' \
    -d "{\"corvel\":\"$addr\",\"username\":\"$user\",\"password\":\"$password\"}" "${url%%/?token=*}/api/config"
  curl -s -o /dev/null -H "Authorization: Bearer ${url##*token=}" "${url%%/?token=*}/api/features"
  kill "$setup"
  wait "$setup" 2>/dev/null || true
  BROWSER=true "$bin" 2>"$round/client.log" &
  client=$!
  pids+=($client)
  for _ in $(seq 300); do grep -q " $shares fuse" /proc/mounts && break; sleep 0.1; done
  grep -q " $shares fuse" /proc/mounts || { echo "the shares were not mounted:" >&2; cat "$round/client.log" >&2; exit 1; }
  ls "$shares/Projects" >/dev/null

  # curl's session with the appliance.
  jar=$round/cookies
  curl -sk -c "$jar" -o /dev/null --data-urlencode "username=$user" --data-urlencode "password=$password" \
    --data-urlencode "redirectTo=/" -H "Origin: https://$addr" "$appliance/login"
  list_url="$appliance/api/files/read?op=list&share=Projects&path=Many%20files"
  file_url="$appliance/api/files/download?share=Projects&path=Large.bin"

  # The listing first, while the folder has never been looked into.
  t0=$(now); curl -sk -b "$jar" -o "$round/list.json" "$list_url"; t1=$(now)
  grep -q '"file-09999.txt"' "$round/list.json" || { echo "curl did not get the listing" >&2; exit 1; }
  t2=$(now); n=$(ls -l "$shares/Projects/Many files" | grep -c 'file-'); t3=$(now)
  [ "$n" = 10000 ] || { echo "ls -l showed $n files, not 10000" >&2; exit 1; }
  list_curl=$(secs "$t0" "$t1")
  list_ls=$(secs "$t2" "$t3")
  provider_ms=$(sed -n 's/.*drive: listed Projects\/Many files .* in \([0-9]*\)ms.*/\1/p' "$round/client.log" | head -1)
  t4=$(now); ls -l "$shares/Projects/Many files" >/dev/null; t5=$(now)
  list_again=$(secs "$t4" "$t5")

  # The large file: curl, then the cold hydration through the mount.
  drop
  t0=$(now); curl -sk -b "$jar" -o /dev/null "$file_url"; t1=$(now)
  drop
  rss0=$(rss_kb "$client")
  t2=$(now); cat "$shares/Projects/Large.bin" >/dev/null; t3=$(now)
  rss1=$(rss_kb "$client")
  hwm=$(hwm_kb "$client")
  size=$(stat -c %s "$files/Projects/Large.bin")
  if [ "$(sha256sum <"$shares/Projects/Large.bin")" != "$(sha256sum <"$files/Projects/Large.bin")" ]; then
    echo "the hydrated file differs from the appliance's" >&2
    exit 1
  fi
  dl_curl=$(secs "$t0" "$t1")
  dl_cat=$(secs "$t2" "$t3")
  mib=$((size >> 20))

  printf 'latency %s ms:\n' "$latency"
  printf '  cold hydration of %s MiB: cat through the mount %s s (%s MiB/s), curl %s s (%s MiB/s), ratio %s (goal >= 0.9)\n' \
    "$mib" "$dl_cat" "$(echo "scale=0; $mib / $dl_cat" | bc)" "$dl_curl" "$(echo "scale=0; $mib / $dl_curl" | bc)" \
    "$(ratio "$dl_curl" "$dl_cat")"
  printf '  client memory: resident %s MiB before, %s MiB after (growth %s MiB), peak %s MiB\n' \
    "$((rss0 >> 10))" "$((rss1 >> 10))" "$(((rss1 - rss0) >> 10))" "$((hwm >> 10))"
  printf '  first ls -l of 10,000 files: %s s, curl of the listing %s s, ratio %s; the provider listed and placed them in %s ms; ls -l again %s s\n' \
    "$list_ls" "$list_curl" "$(ratio "$list_curl" "$list_ls")" "${provider_ms:-?}" "$list_again"
  stop_round
done

echo
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
