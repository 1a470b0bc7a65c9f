#!/usr/bin/env bash
# The Debian package: built from the programs of $QUELT_BUILD_DIR, checked
# with lintian, its contents and maintainer scripts inspected, and (as root)
# installed, upgraded, removed and purged in a throwaway root with
# `dpkg --root`, its maintainer scripts running outside a chroot with
# DPKG_ROOT set (--force-script-chrootless), as Debian's helpers support.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUELT_BUILD_DIR:-$PWD/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# The maintainer scripts look at /run/systemd/system to decide whether to
# talk to systemd; on a machine run by systemd they would start units of
# the machine itself. Run in a mount namespace where it is hidden.
if [ -d /run/systemd/system ] && [ -z "${QUELT_PACKAGE_TEST_HIDDEN:-}" ] && [ "$(id -u)" = 0 ]; then
  exec unshare --mount --propagation private -- env QUELT_PACKAGE_TEST_HIDDEN=1 bash -c \
    'mount -t tmpfs tmpfs /run/systemd && exec bash "$0"' "$0"
fi

version=$("$build/cmd/quelt-client/quelt-client" version | awk '{print $2}')
next="$version.1"
deb=$(bash tools/package.sh --build-dir "$build" --out "$work/out" 2>"$work/build1.log" | tail -1) ||
  { cat "$work/build1.log"; echo "FAIL: the package could not be built"; exit 1; }
deb2=$(bash tools/package.sh --build-dir "$build" --version "$next" --out "$work/out" 2>"$work/build2.log" | tail -1) ||
  { cat "$work/build2.log"; echo "FAIL: the second package could not be built"; exit 1; }
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "quelt-client_${version}_${arch}.deb" ] && pass "named $(basename "$deb")" || fail "named $(basename "$deb")"

# ---- lintian: no errors or warnings; the remaining notes are explained in the README
lintian --pedantic "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -E '^[EW]: ' "$work/lintian"; then fail "lintian reports errors or warnings"; else pass "lintian"; fi

# ---- control data
dpkg-deb -f "$deb" Depends >"$work/depends"
for need in openconnect vpnc-scripts fuse3 libqt6webenginecore6 libqt6webenginecore6-bin libqt6webenginewidgets6 \
  qt6-qpa-plugins libsecret-1-0 libcurl4 libc6; do
  grep -Eq "(^|, )$need( \(|,|$)" "$work/depends" && pass "depends on $need" || fail "no dependency on $need: $(cat "$work/depends")"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version)"

mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
printf '%s\n' /etc/quelt/registry/SOFTWARE/Policies/Tessorn/QueltClient.json /etc/quelt/registry/SOFTWARE/Tessorn/QueltClient.json \
  >"$work/want-conffiles"
sort "$work/control/conffiles" | diff -u "$work/want-conffiles" - && pass "conffiles" || fail "conffiles"
check_script() {  # $1: script, $2: pattern that must be in it
  grep -Eq -- "$2" "$work/control/$1" && pass "$1: $2" || fail "$1 lacks $2"
}
check_script postinst "deb-systemd-helper enable 'quelt-client.service'"
check_script postinst "deb-systemd-invoke \\\$_dh_action 'quelt-client.service'"
check_script postinst "_dh_action=restart"
check_script prerm "deb-systemd-invoke stop 'quelt-client.service'"
check_script postrm "deb-systemd-helper purge 'quelt-client.service'"
check_script postrm 'rm -rf "\$\{DPKG_ROOT:-\}/var/lib/quelt-client"'
for s in postinst prerm postrm; do
  sh -n "$work/control/$s" && pass "$s parses" || fail "$s does not parse"
done

# ---- files and modes
dpkg-deb -c "$deb" >"$work/contents"
awk '$1 !~ /^d/ {print $6}' "$work/contents" | sed 's|^\./|/|' | sort >"$work/files"
cat >"$work/want-files" <<FILES
/etc/quelt/registry/SOFTWARE/Policies/Tessorn/QueltClient.json
/etc/quelt/registry/SOFTWARE/Tessorn/QueltClient.json
/lib/systemd/system/quelt-client.service
/usr/bin/quelt-client
/usr/share/applications/quelt-client.desktop
$(cd data/icons && find hicolor -type f | sed 's|^|/usr/share/icons/|')
/usr/share/doc/quelt-client/changelog.gz
/usr/share/doc/quelt-client/copyright
/usr/share/lintian/overrides/quelt-client
/usr/share/man/man1/quelt-client.1.gz
/usr/share/metainfo/com.tessorn.QueltClient.metainfo.xml
FILES
sort -o "$work/want-files" "$work/want-files"
diff -u "$work/want-files" "$work/files" && pass "the package's files" || fail "the package's files differ"
if awk '$2 != "root/root"' "$work/contents" | grep .; then fail "files not owned by root"; else pass "all owned by root"; fi
if awk '$1 !~ /^l/ && (substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w")' "$work/contents" | grep .; then
  fail "writable by group or others"
else
  pass "nothing writable by group or others"
fi
grep -q '^-rwxr-xr-x .* \./usr/bin/quelt-client$' "$work/contents" && pass "program mode 0755" || fail "program mode"

mkdir -p "$work/x"
dpkg-deb -x "$deb" "$work/x"
"$build/packaging/quelt-package-data" unit /usr/bin/quelt-client >"$work/unit"
diff -u "$work/unit" "$work/x/lib/systemd/system/quelt-client.service" && pass "the unit is install-service's text" ||
  fail "the packaged unit differs from install-service's"
grep -q '^ExecStart="/usr/bin/quelt-client" service$' "$work/x/lib/systemd/system/quelt-client.service" ||
  fail "the unit does not run /usr/bin/quelt-client"
# Every flag and verb of the usage listing is in the manual page.
zcat "$work/x/usr/share/man/man1/quelt-client.1.gz" >"$work/man"
"$build/cmd/quelt-client/quelt-client" -h 2>&1 | sed -nE 's/^  -([a-z-]+)$/\1/p; s/^Verbs: //p' | tr ',' '\n' | sed 's/^ //' |
  while read -r word; do
    [ -n "$word" ] || continue
    grep -q -- "$(sed 's/-/\\\\-/g' <<<"$word")" "$work/man" || echo "$word"
  done >"$work/man-missing"
[ ! -s "$work/man-missing" ] && pass "the manual page lists the usage" || fail "missing from the manual page: $(cat "$work/man-missing")"
man --warnings -l "$work/man" >/dev/null 2>"$work/man-warn" || true
[ ! -s "$work/man-warn" ] && pass "the manual page formats cleanly" || fail "man: $(cat "$work/man-warn")"
desktop-file-validate "$work/x/usr/share/applications/quelt-client.desktop" && pass "desktop entry" || fail "desktop entry"
appstreamcli validate --no-net --pedantic "$work/x/usr/share/metainfo/com.tessorn.QueltClient.metainfo.xml" >"$work/as" 2>&1 &&
  pass "AppStream metadata" || { cat "$work/as"; fail "AppStream metadata"; }

# ---- install, upgrade, remove, purge in a throwaway root
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the install cycle needs root"
else
  r=$work/root
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
  touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
  # The root holds no other package, so its dependencies are not there.
  inroot() { dpkg --root="$r" --force-script-chrootless --force-not-root "$@" </dev/null; }
  status() { dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${Status} ${Version}' quelt-client 2>/dev/null || true; }
  conf=$r/etc/quelt/registry/SOFTWARE/Tessorn/QueltClient.json
  admin='{"DisableAutoUpdate": {"type": "dword", "value": 1}}'

  if inroot -i "$deb" >"$work/i0" 2>&1; then
    fail "installing without the dependencies succeeded"
  else
    [ "$(status)" = "install ok unpacked $version" ] && pass "missing dependencies stop it before configuration" ||
      fail "after a failed install: $(status)"
  fi
  inroot --force-depends --configure quelt-client >"$work/i1" 2>&1 || { cat "$work/i1"; fail "configure"; }
  [ "$(status)" = "install ok installed $version" ] && pass "installed $version" || fail "install: $(status)"
  [ -x "$r/usr/bin/quelt-client" ] || fail "no program"
  [ "$(readlink "$r/etc/systemd/system/multi-user.target.wants/quelt-client.service")" = /lib/systemd/system/quelt-client.service ] &&
    pass "the service is enabled" || fail "the service is not enabled: $(ls -lR "$r/etc/systemd" 2>&1)"
  if find "$r" -path "$r/var/lib/dpkg" -prune -o ! -type l -perm /022 -print | grep .; then
    fail "installed files writable by group or others"
  fi

  echo "$admin" >"$conf"
  mkdir -p "$r/var/lib/quelt-client/update"
  echo '{}' >"$r/var/lib/quelt-client/update/staged.json"
  inroot --force-depends -i "$deb2" >"$work/i2" 2>&1 || { cat "$work/i2"; fail "upgrade"; }
  [ "$(status)" = "install ok installed $next" ] && pass "upgraded to $next" || fail "upgrade: $(status)"
  [ "$(cat "$conf")" = "$admin" ] && pass "the administrator's settings survive the upgrade" || fail "settings after upgrade: $(cat "$conf")"

  inroot --force-depends -r quelt-client >"$work/r" 2>&1 || { cat "$work/r"; fail "remove"; }
  [ "$(status)" = "deinstall ok config-files $next" ] && pass "removed, configuration kept" || fail "remove: $(status)"
  left=$(cd "$r" && find . -path ./var/lib/dpkg -prune -o ! -type d -print | sort)
  want=$(printf '%s\n' ./etc/quelt/registry/SOFTWARE/Policies/Tessorn/QueltClient.json ./etc/quelt/registry/SOFTWARE/Tessorn/QueltClient.json \
    ./etc/systemd/system/multi-user.target.wants/quelt-client.service ./var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/quelt-client.service \
    ./var/lib/systemd/deb-systemd-helper-enabled/quelt-client.service.dsh-also | sort)
  [ "$left" = "$want" ] && pass "removal leaves only configuration" || fail "left after removal:"$'\n'"$left"
  [ "$(cat "$conf")" = "$admin" ] || fail "settings after removal: $(cat "$conf")"

  inroot --force-depends -P quelt-client >"$work/p" 2>&1 || { cat "$work/p"; fail "purge"; }
  left=$(cd "$r" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
  [ -z "$left" ] && [ -z "$(status)" ] && pass "purge leaves nothing" || fail "left after purge: $left $(status)"
fi

echo
if ((failures)); then echo "package: $failures failed"; exit 1; fi
echo "package: all passed"
