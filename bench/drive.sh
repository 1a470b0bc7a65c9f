#!/usr/bin/env bash
# The shared folders end to end against the development appliance, each
# measure against the same transfer made directly with curl in the same run:
#   - cold hydration of a 1 GiB file by `cat` through the desktop client's
#     mount against `curl` downloading it (ratio, and the client's resident
#     memory growth and peak);
#   - the first `ls -l` of a folder of 10,000 files against `curl` fetching
#     the same listing, with the provider's own share of the time (from its
#     log) to show what dominates;
#   - both again with 20 ms added to every files request of the appliance;
#   - the write-back of one changed 4 KiB page of the 1 GiB file: the bytes
#     sent (from the appliance's request log) against the changed blocks plus
#     the delta's own bytes, and its time against curl uploading the whole file;
#   - an editor's save of a small file until the appliance holds it, less the
#     two-second settle, against curl uploading the same bytes.
# Each latency gets a fresh appliance, profile and client; the write-back
# measures run in the first latency's round only.
#   BENCH_PARTS      "read" (hydration, listing), "write" (default both)
#   BENCH_LATENCIES  added latencies in ms (default "0 20")
#   BENCH_ROUNDS     saves of the small file (default 5)
#   BENCH_BUILD      build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/tools/serving.sh"
build=${BENCH_BUILD:-build}
latencies=${BENCH_LATENCIES:-0 20}
parts=" ${BENCH_PARTS:-read write} "
rounds=${BENCH_ROUNDS:-5}
has() { [[ $parts == *" $1 "* ]]; }

if [ -z "${QUELT_BENCH_INNER:-}" ]; then
  [ -c /dev/fuse ] || { echo "drive bench: /dev/fuse is missing" >&2; exit 1; }
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_DEVELOPMENT_BUILD=ON >/dev/null
  CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 cmake --build "$build" --target quelt-client corvel-sim >/dev/null
  # A private profile with its own Secret Service, as tools/run.sh does.
  exec env QUELT_BENCH_INNER=1 BENCH_BUILD="$build" BENCH_PARTS="$parts" BENCH_ROUNDS="$rounds" bash internal/secret/keyring_session.sh bash "$root/bench/drive.sh"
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
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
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
    --request-log "$round/requests.log" \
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

  if has read; then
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
  fi

  if has write && [ "$latency" = "${latencies%% *}" ]; then
    upload_url() { echo "$appliance/api/files/upload?share=Projects&path=&name=$1"; }
    # Uploads a file with curl; prints its time.
    curl_upload() {
      local t0 t1 code
      t0=$(now)
      code=$(curl -sk -b "$jar" -H "Origin: https://$addr" -H 'Content-Type: application/octet-stream' \
        -X POST -T "$1" -o /dev/null -w '%{http_code}' "$(upload_url "$2")")
      t1=$(now)
      [ "$code" = 200 ] || { echo "curl's upload of $2 answered $code" >&2; exit 1; }
      secs "$t0" "$t1"
    }
    # The body bytes of the uploads of a name logged after line $2.
    sent_bytes() {
      tail -n +"$(($2 + 1))" "$round/requests.log" |
        awk -v name="$1" '$1 == "POST" && index($2, "/api/files/upload?") && index("&" substr($2, index($2, "?") + 1) "&", "&name=" name "&") && $4 == 200 {
          if ($5 ~ /^[0-9]+$/) n += $5; else unknown++
          if ($2 ~ /[?&]patch=1(&|$)/) patches++; else whole++
        } END {printf "%d %d %d %d\n", n, patches, whole, unknown}'
    }
    # Waits until the appliance's copy of a file holds the expected bytes
    # at an offset; prints the time it first did.
    await_bytes() {
      local want=$1 file=$2 skip=$3 count=$4
      for _ in $(seq 6000); do
        if dd if="$file" bs=4096 skip="$skip" count="$count" status=none 2>/dev/null | cmp -s - "$want"; then
          now
          return
        fi
        sleep 0.01
      done
      echo "the appliance never got the bytes of $want" >&2
      exit 1
    }

    # One changed 4 KiB page of the large file, hydrated first so only the
    # write-back is timed.
    large=$shares/Projects/Large.bin
    cat "$large" >/dev/null
    size=$(stat -c %s "$files/Projects/Large.bin")
    block=$(curl -sk -b "$jar" "$appliance/api/files/read?op=hashes&share=Projects&path=Large.bin" | jq -r .blockSize)
    [[ $block =~ ^[0-9]+$ ]] && ((block > 0)) || { echo "the appliance gave no block size" >&2; exit 1; }
    page_no=$(((size / 2) / 4096 + 3))
    head -c 4096 /dev/urandom >"$round/page"
    before=$(wc -l <"$round/requests.log")
    t0=$(now)
    dd if="$round/page" of="$large" bs=4096 seek="$page_no" conv=notrunc status=none
    await_bytes "$round/page" "$files/Projects/Large.bin" "$page_no" 1 >/dev/null
    # Done when the upload has also been answered (its log line).
    for _ in $(seq 6000); do
      read -r sent patches whole unknown < <(sent_bytes Large.bin "$before")
      ((patches + whole > 0)) && break
      sleep 0.01
    done
    t1=$(now)
    wb_delta=$(secs "$t0" "$t1")
    ((patches + whole > 0)) || { echo "the request log shows no upload of the large file:" >&2; tail -n +"$((before + 1))" "$round/requests.log" >&2; exit 1; }
    [ "$(stat -c %s "$files/Projects/Large.bin")" = "$size" ] || { echo "the large file changed size" >&2; exit 1; }
    # The least a delta can carry: every block the page touches, whole (the
    # file's last block may be shorter), and per run of adjacent blocks its
    # offset and length as two 64-bit numbers.
    first=$((page_no * 4096 / block))
    last=$(((page_no * 4096 + 4095) / block))
    end=$(((last + 1) * block))
    ((end > size)) && end=$size
    limit=$((end - first * block + 16))
    wb_curl=$(curl_upload "$files/Projects/Large.bin" "Upload-reference.bin")

    # An editor's save of a small file, which the appliance already has.
    note=$shares/Projects/Save.txt
    for i in $(seq 0 "$rounds"); do
      { echo "save $i"; head -c 6000 /dev/urandom | base64; } >"$round/note-$i"
    done
    cp "$round/note-0" "$note"
    await_bytes "$round/note-0" "$files/Projects/Save.txt" 0 1000 >/dev/null
    save_times=() curl_times=()
    for i in $(seq "$rounds"); do
      sleep 0.5
      t0=$(now)
      cat "$round/note-$i" >"$note"
      t1=$(await_bytes "$round/note-$i" "$files/Projects/Save.txt" 0 1000)
      save_times+=("$(echo "scale=3; ($t1 - $t0) / 1000000000 - 2" | bc)")
      curl_times+=("$(curl_upload "$round/note-$i" "Save-curl-$i.txt")")
    done
    save=$(printf '%s\n' "${save_times[@]}" | median)
    save_curl=$(printf '%s\n' "${curl_times[@]}" | median)

    printf 'write-back (latency %s ms):\n' "$latency"
    printf '  one changed 4 KiB page of %s MiB: sent %s bytes in %s patch(es) and %s whole upload(s); the least a delta can be is %s bytes (%s-byte blocks), ratio %s (goal <= 1.01)%s\n' \
      "$((size >> 20))" "$sent" "$patches" "$whole" "$limit" "$block" "$(echo "scale=4; $sent / $limit" | bc)" \
      "$( ((unknown)) && echo "; $unknown upload(s) without a length" || true)"
    printf '  its save to the appliance holding it: %s s (2 s of it the settle), curl uploading the whole file %s s, ratio %s\n' \
      "$wb_delta" "$wb_curl" "$(ratio "$wb_delta" "$wb_curl")"
    printf '  a small file (%s bytes) saved %s times, median save to the appliance less the 2 s settle %s s (all: %s), curl %s s (all: %s), ratio %s (goal <= 1.1)\n' \
      "$(stat -c %s "$round/note-1")" "$rounds" "$save" "${save_times[*]}" "$save_curl" "${curl_times[*]}" \
      "$(ratio "$save" "$save_curl")"
  fi

  stop_round
done

echo
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
