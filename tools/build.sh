#!/usr/bin/env bash
# Configures and builds one build folder:
#   tools/build.sh [folder] [cmake options...] [--target name...]
# Without --target everything is built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
options=()
targets=()
while (($#)); do
  if [ "$1" = --target ]; then
    shift
    targets+=("$@")
    break
  fi
  options+=("$1")
  shift
done
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Options given on an existing folder are applied to it too.
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
elif ((${#options[@]})); then
  cmake -S . -B "$dir" "${options[@]}" >/dev/null
fi
if ((${#targets[@]})); then
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j "$(nproc)"
fi
