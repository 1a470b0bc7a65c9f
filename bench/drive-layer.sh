#!/usr/bin/env bash
# The shared folders' file system layer against the disk it stores on,
# measured in the same run:
#   - sequential read of a hydrated file through the mount against reading the
#     stored file directly: first read (caches dropped before each side) and
#     re-read (page caches kept);
#   - stat and open+close of hydrated small files, through the mount against
#     the stored folder;
#   - cold hydration through a provider that adds a delay to every fetch,
#     against reading the provider's own file directly.
# Runs as root (it drops the page cache); needs /dev/fuse.
#   BENCH_SIZE_MB      size of the hydrated file (default 1024)
#   BENCH_COLD_MB      size of the cold-hydrated file (default 256)
#   BENCH_DELAY_MS     provider delay per fetch (default 20)
#   BENCH_FILES        small files for stat and open (default 1000)
#   BENCH_ROUNDS       rounds of each timed pass; medians are reported (default 5)
#   BENCH_BUILD        build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build}
size_mb=${BENCH_SIZE_MB:-1024}
cold_mb=${BENCH_COLD_MB:-256}
delay=${BENCH_DELAY_MS:-20}
files=${BENCH_FILES:-1000}
rounds=${BENCH_ROUNDS:-5}

[ "$(id -u)" = 0 ] || { echo "drive-layer bench: needs root to drop the page cache between runs" >&2; exit 1; }
[ -c /dev/fuse ] || { echo "drive-layer bench: /dev/fuse is missing" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 cmake --build "$build" --target drive_probe >/dev/null
probe=$PWD/$build/internal/drive/cfapi/drive_probe

work=$(mktemp -d "${TMPDIR:-/tmp}/quelt-bench-drive-XXXXXX")
server=
stop_server() {
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
  fusermount3 -u -z "$work/Quelt" 2>/dev/null || true
}
trap 'stop_server; rm -rf "$work"' EXIT

# start_server DELAY_MS: mounts $work/Quelt serving $work/remote.
start_server() {
  "$probe" serve "$work/remote" "$work/Quelt" "$work/store" "$1" >"$work/serve.out" 2>"$work/serve.err" &
  server=$!
  for _ in $(seq 100); do grep -q ready "$work/serve.out" 2>/dev/null && return; sleep 0.1; done
  echo "drive-layer bench: the mount did not come up:" >&2
  cat "$work/serve.err" >&2
  exit 1
}

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# seconds FILE: the time dd takes to read FILE, in seconds
seconds() {
  local t0 t1
  t0=$(date +%s%N)
  dd if="$1" of=/dev/null bs=1M status=none
  t1=$(date +%s%N)
  echo "scale=4; ($t1 - $t0) / 1000000000" | bc
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() { echo "scale=1; $1 / $2" | bc; }      # MiB / s
ratio() { echo "scale=2; $1 / $2" | bc; }

mkdir -p "$work/remote/Docs/many" "$work/Quelt"
head -c "$((size_mb << 20))" /dev/urandom >"$work/remote/Docs/big.bin"
head -c "$((cold_mb << 20))" /dev/urandom >"$work/remote/Docs/cold.bin"
for i in $(seq "$files"); do head -c 1024 /dev/zero >"$work/remote/Docs/many/f$i"; done

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

# Cold hydration first, with the delayed provider.
start_server "$delay"
ls "$work/Quelt/Docs" >/dev/null
drop
t_cold=$(seconds "$work/Quelt/Docs/cold.bin")
drop
t_cold_ref=$(seconds "$work/remote/Docs/cold.bin")
cmp -s "$work/Quelt/Docs/cold.bin" "$work/remote/Docs/cold.bin" || { echo "drive-layer bench: hydrated bytes differ" >&2; exit 1; }
stop_server

# Hydrate the big file and the small ones, then measure reads of what is on disk.
start_server 0
cat "$work/Quelt/Docs/big.bin" >/dev/null
cat "$work/Quelt/Docs/many/"* >/dev/null
stored=$work/store/root/Docs
first_mount=(); first_direct=(); again_mount=(); again_direct=()
for _ in $(seq "$rounds"); do
  drop; first_direct+=("$(seconds "$stored/big.bin")")
  drop; first_mount+=("$(seconds "$work/Quelt/Docs/big.bin")")
  again_direct+=("$(seconds "$stored/big.bin")")
  again_mount+=("$(seconds "$work/Quelt/Docs/big.bin")")
done
fd=$(printf '%s\n' "${first_direct[@]}" | median)
fm=$(printf '%s\n' "${first_mount[@]}" | median)
ad=$(printf '%s\n' "${again_direct[@]}" | median)
am=$(printf '%s\n' "${again_mount[@]}" | median)

"$probe" timestat "$work/Quelt/Docs/many" 1 >/dev/null
stat_direct=$("$probe" timestat "$stored/many" $((rounds * 4 + 1)))
stat_mount=$("$probe" timestat "$work/Quelt/Docs/many" $((rounds * 4 + 1)))
open_direct=$("$probe" timeopen "$stored/many" $((rounds * 4 + 1)))
open_mount=$("$probe" timeopen "$work/Quelt/Docs/many" $((rounds * 4 + 1)))
stop_server

echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf 'hydrated read, first (caches dropped): mount %s MiB/s, direct %s MiB/s, ratio %s (goal >= 0.3)\n' \
  "$(rate "$size_mb" "$fm")" "$(rate "$size_mb" "$fd")" "$(ratio "$fd" "$fm")"
printf 'hydrated read, again (caches kept):    mount %s MiB/s, direct %s MiB/s, ratio %s (goal >= 0.5)\n' \
  "$(rate "$size_mb" "$am")" "$(rate "$size_mb" "$ad")" "$(ratio "$ad" "$am")"
printf 'stat of %s hydrated files:          mount %s us, direct %s us, ratio %s\n' \
  "$files" "$stat_mount" "$stat_direct" "$(ratio "$stat_direct" "$stat_mount")"
printf 'open+close of %s hydrated files:    mount %s us, direct %s us, ratio %s\n' \
  "$files" "$open_mount" "$open_direct" "$(ratio "$open_direct" "$open_mount")"
printf 'cold hydration of %s MiB, %s ms per fetch: %s MiB/s (goal >= 250); reading the provider'"'"'s file: %s MiB/s\n' \
  "$cold_mb" "$delay" "$(rate "$cold_mb" "$t_cold")" "$(rate "$cold_mb" "$t_cold_ref")"
