#!/usr/bin/env bash
# System headers stay in platform files (*_linux.cpp, *_posix.cpp), so a port
# adds sibling files instead of editing callers. Development tools (tests,
# fuzzers, test helpers and servers, tools/) are Linux programs and exempt;
# the README's layout section names them.
set -euo pipefail
cd "$(dirname "$0")/../.."
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd|fcntl|sys/|poll|signal|pwd|grp|dirent|dlfcn|netinet|arpa|spawn|termios|pthread|linux/|errno\.h|syslog|limits\.h|netdb|ifaddrs|net/)'
exempt='(_(linux|posix|test|fuzz)\.(cpp|h)$|^internal/testutil/|^internal/update/testserver\.|^internal/control/control_peer\.cpp$|^internal/phone/relaytest\.h$|^internal/drive/cfapi/(testprovider\.|drive_probe\.cpp$))'
# Files still to be split are listed on every run, not failed; none now.
pending='^$'
found=$(git ls-files -co --exclude-standard -- 'internal/*.cpp' 'internal/*.h' 'cmd/*.cpp' 'cmd/*.h' |
  grep -vE "$exempt" | xargs -r grep -lE "$pattern" || true)
for f in $found; do
  if [[ $f =~ $pending ]]; then echo "platform-headers: still to move: $f"; fi
done
found=$(printf '%s\n' $found | grep -vE "$pending" || true)
if [ -n "$found" ]; then
  echo "platform-headers: system headers outside platform files:"
  for f in $found; do grep -nHE "$pattern" "$f"; done
  exit 1
fi
echo "platform-headers: ok"
