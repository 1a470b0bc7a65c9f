#!/usr/bin/env bash
# Builds the Debian package quelt-client_<version>_<arch>.deb:
#   tools/package.sh [--build-dir DIR] [--version V] [--out DIR]
# Without --build-dir the program is built for shipping in build-package (no
# test-only settings); with it, the programs of that CMake build folder are
# packaged (the tests do this to save a second build). --version gives the
# package another version than the program's own (the tests' upgrades).
# The package goes to --out (default: dist/); its path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=""
version=""
out="$root/dist"
while (($#)); do
  case "$1" in
    --build-dir) build=$(realpath "$2"); shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: tools/package.sh [--build-dir DIR] [--version V] [--out DIR]" >&2; exit 2 ;;
  esac
done
for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing; run tools/setup.sh" >&2; exit 1; }
done

if [ -z "$build" ]; then
  build=$root/build-package
  # Debian's hardening flags (stack protector, fortified functions, full
  # RELRO with immediate binding).
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  bash tools/build.sh "$build" -DQUELT_DEVELOPMENT_BUILD=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
    --target quelt-client quelt-package-data quelt-package-files >&2
else
  cmake --build "$build" --target quelt-client quelt-package-data quelt-package-files >&2
fi
if [ -z "$version" ]; then
  version=$("$build/cmd/quelt-client/quelt-client" version | awk '{print $2}')
fi
[[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "package: unusable version '$version'" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/quelt-client-$version
mkdir -p "$src"
cp -r packaging/debian "$src/debian"
cat > "$src/debian/changelog" <<CHANGELOG
quelt-client ($version) stable; urgency=medium

  * Release $version.

 -- Tessorn <quelt-client@tessorn.com>  $(LC_ALL=C date -u -R)
CHANGELOG
(cd "$src" && QUELT_BUILD_DIR=$build dpkg-buildpackage --build=binary --no-sign -d >&2)
mkdir -p "$out"
deb=$(ls "$work"/quelt-client_"$version"_*.deb)
mv "$deb" "$out/"
echo "$out/$(basename "$deb")"
