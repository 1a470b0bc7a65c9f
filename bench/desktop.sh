#!/usr/bin/env bash
# The desktop window against `chromium --app` on the same page, in the same
# run, on a private Xvfb display and session bus:
#  - first paint: from process start until the page's background shows at a
#    point inside the window (bench_paint_probe polls that pixel), in
#    alternating rounds; target: client/chromium <= 1.0;
#  - footprint: the sum of PSS over the process and all its descendants with
#    the hub showing, 5 s after the page loaded; target: client <= 250 MiB
#    and client/chromium <= 0.8;
#  - sticky notes: the client started with ten notes on the desktop (no
#    appliance: each page shows its fault line): the time its log gives from
#    the start of the restore until the ten pages loaded, against the main
#    window's first paint of the same run; and the PSS each note window adds,
#    (client with ten notes - client without) / 10, 5 s after the restore;
#    target: <= 15 MiB per note.
# BENCH_BUILD names the build folder (default build); BENCH_ROUNDS the rounds
# (default 5). Prints what else was running (load average) with the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. "$root/tools/serving.sh"
build=${BENCH_BUILD:-build}
rounds=${BENCH_ROUNDS:-5}

if [ -z "${QUELT_BENCH_DESKTOP_INNER:-}" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake --build "$build" --target quelt-client bench_paint_probe >/dev/null
  # A private bus that starts no services of its own (tests/desktop/session.conf).
  exec env QUELT_BENCH_DESKTOP_INNER=1 dbus-run-session --config-file="$root/tests/desktop/session.conf" -- \
    bash "$root/bench/desktop.sh" "$@"
fi

bin=$root/$build/cmd/quelt-client/quelt-client
probe=$root/$build/bench/bench_paint_probe
work=$(mktemp -d /tmp/quelt-bench-desktop.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")

# Both engines the same way: no GPU (Xvfb), the sandbox off only as root.
qt_flags="--disable-gpu"
chromium_flags=(--disable-gpu --no-first-run --disable-background-networking --disable-component-update --disable-sync
  --window-position=776,120 --window-size=480,880)
if [ "$(id -u)" = 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
  chromium_flags+=(--no-sandbox)
fi

# A private profile per start. The probe waits for the page's background
# colour at a point of the page's left margin in the 480×880 window at the
# bottom-right of the 1280×1024 screen (both engines get the light theme).
bg=eef3f9      # light theme background (no colour-scheme preference on Xvfb)
px=790 py=600

profile() {
  local d=$work/profile.$1
  rm -rf "$d"
  mkdir -p "$d/run" "$d/state" "$d/config" "$d/home"
  chmod 700 "$d/run"
  echo "$d"
}

pss_tree() {  # PSS in KiB of a process and all its descendants
  local total=0 pid kids
  local queue=("$1")
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
    kids=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
    for k in $kids; do queue+=("$k"); done
  done
  echo "$total"
}

end_tree() {
  kill -- "-$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -9 -- "-$1" 2>/dev/null || true
}

# The page for chromium: a --serve client of its own.
served=$(profile served)
env XDG_RUNTIME_DIR="$served/run" XDG_STATE_HOME="$served/state" XDG_CONFIG_HOME="$served/config" HOME="$served/home" \
  setsid "$bin" --serve 2>"$work/served.log" &
pids+=($!)
url=$(serving_url "$work/served.log")

client_round() {  # prints "<first paint ms> <pss KiB>"
  local d out pid ms
  d=$(profile client)
  out=$(env XDG_RUNTIME_DIR="$d/run" XDG_STATE_HOME="$d/state" XDG_CONFIG_HOME="$d/config" HOME="$d/home" \
    QTWEBENGINE_CHROMIUM_FLAGS="$qt_flags" LANG=C.UTF-8 \
    "$probe" $px $py $bg 30000 -- "$bin" 2>/dev/null)
  pid=$(awk '/^pid/ {print $2}' <<<"$out")
  ms=$(awk '/^painted/ {print $2}' <<<"$out")
  sleep 5
  echo "${ms:-nan} $(pss_tree "$pid")"
  end_tree "$pid"
}

chromium_round() {
  local d out pid ms
  d=$(profile chromium)
  out=$("$probe" $px $py $bg 30000 -- chromium "${chromium_flags[@]}" --user-data-dir="$d/home" --app="$url" 2>/dev/null)
  pid=$(awk '/^pid/ {print $2}' <<<"$out")
  ms=$(awk '/^painted/ {print $2}' <<<"$out")
  sleep 5
  echo "${ms:-nan} $(pss_tree "$pid")"
  end_tree "$pid"
  # Right after chromium ends the display refused new clients now and then
  # (seen on Xvfb): let it settle before the next start.
  sleep 2
}

notes_round() {  # prints "<restore ms> <pss KiB>"
  local d out pid ms log
  d=$(profile notes)
  log=$d/state/Quelt/Client/quelt-client.log
  mkdir -p "$d/state/Quelt/Client"
  node -e 'const s=[];for(let i=0;i<10;i++)s.push({note:"/dav/notes/bench/personal/n"+i+".ics",collection:"/dav/notes/bench/personal/",x:20+30*i,y:20+40*i,w:280,h:280});console.log(JSON.stringify({stickies:s}))' \
    >"$d/state/Quelt/Client/stickies.json"
  # Started as the reference is: through the probe, which waits for the main
  # window's first paint (the notes stand left of the main window).
  out=$(env XDG_RUNTIME_DIR="$d/run" XDG_STATE_HOME="$d/state" XDG_CONFIG_HOME="$d/config" HOME="$d/home" \
    QTWEBENGINE_CHROMIUM_FLAGS="$qt_flags" LANG=C.UTF-8 \
    "$probe" $px $py $bg 30000 -- "$bin" 2>/dev/null) || true
  pid=$(awk '/^pid/ {print $2}' <<<"$out")
  for _ in $(seq 300); do grep -q 'note(s) reopened' "$log" 2>/dev/null && break; sleep 0.1; done
  ms=$(sed -n 's/.*10 note(s) reopened, their pages loaded in \([0-9]*\) ms.*/\1/p' "$log" 2>/dev/null)
  if [ -z "$ms" ]; then  # a failed round counts for nothing; its log says why
    echo "notes round failed; client log:" >&2
    tail -5 "$log" >&2 2>/dev/null || true
    echo "nan nan"
    [ -n "$pid" ] && end_tree "$pid"
    return
  fi
  sleep 5
  echo "$ms $(pss_tree "$pid")"
  end_tree "$pid"
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

: >"$work/client" && : >"$work/chromium" && : >"$work/notes"
for i in $(seq "$rounds"); do
  client_round >>"$work/client"
  chromium_round >>"$work/chromium"
  notes_round >>"$work/notes"
  echo "round $i: client $(tail -1 "$work/client")  chromium $(tail -1 "$work/chromium")  ten notes $(tail -1 "$work/notes")  (ms KiB)"
done

cp=$(awk '{print $1}' "$work/client" | median)
xp=$(awk '{print $1}' "$work/chromium" | median)
cm=$(awk '{print $2}' "$work/client" | median)
xm=$(awk '{print $2}' "$work/chromium" | median)
nr=$(awk '$1 != "nan" {print $1}' "$work/notes" | median)
nm=$(awk '$1 != "nan" {print $2}' "$work/notes" | median)
echo "load average while running: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
awk -v cp="$cp" -v xp="$xp" -v cm="$cm" -v xm="$xm" -v nr="$nr" -v nm="$nm" 'BEGIN {
  printf "first paint (median): client %.0f ms, chromium --app %.0f ms, ratio %.2f (target <= 1.0)\n", cp, xp, cp / xp
  printf "footprint PSS (median): client %.0f MiB, chromium --app %.0f MiB, ratio %.2f (targets <= 250 MiB, <= 0.8)\n", cm / 1024, xm / 1024, cm / xm
  printf "ten sticky notes (median): restored and loaded in %.0f ms, %.2f x the main window'"'"'s first paint; PSS %.0f MiB, %.1f MiB per note window (target <= 15 MiB)\n", nr, nr / cp, nm / 1024, (nm - cm) / 10240
}'
