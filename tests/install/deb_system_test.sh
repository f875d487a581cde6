#!/bin/sh
# The four .debs in this machine's own system, as a user installs them:
# dpkg -i of them together, the program, its man page, the library found by
# the system's search, a capture from /usr/bin/python3 with no path given,
# then dpkg -P, after which nothing of them is left. Root only, and never
# while one of the packages (or the one package of earlier versions) is
# installed already (it would be replaced and then removed).
# Usage: deb_system_test.sh BUILD_DIR
set -eu
build=$(cd "${1:?usage: deb_system_test.sh BUILD_DIR}" && pwd)
packages="python3-vemostream vemo-stream libvemostream-dev libvemostream1"
if [ "$(id -u)" -ne 0 ]; then
  echo "deb: skipped (installing into the system needs root)"
  exit 0
fi
for package in $packages vemostream; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    echo "deb: skipped (the package $package is installed already)"
    exit 0
  fi
done
work=$(mktemp -d)
# shellcheck disable=SC2086 # the names are one word each
trap 'dpkg -P $packages >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "deb: FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
for package in $packages; do
  [ -f "$(ls "$work/${package}"_*.deb)" ] || fail "no package $package"
done
version=$(dpkg-deb -f "$(ls "$work"/vemo-stream_*.deb)" Version)
for deb in "$work"/*.deb; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'
done > "$work/files"

dpkg -i "$work"/*.deb >/dev/null
[ "$(/usr/bin/vemo-stream --version)" = "vemo-stream $version" ] || fail "vemo-stream --version"
# A minimal system may tell dpkg to leave every man page out; the page is
# then not installed, which is that system's choice, not the package's fault.
if grep -qs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  echo "deb: man page not checked (dpkg on this system leaves man pages out: /etc/dpkg/dpkg.cfg.d)"
elif ! command -v man >/dev/null 2>&1; then
  echo "deb: man page not checked (no man command on this system)"
else
  man -P cat vemo-stream 2>/dev/null | grep -q "record the VEMO PCIe capture board" || fail "man vemo-stream"
fi
# The README's links lead to the pages and examples installed beside it
# (unless this system's dpkg leaves documents out, as for man pages).
doc=/usr/share/doc/vemo-stream
if grep -qs '^path-exclude.*/usr/share/doc' /etc/dpkg/dpkg.cfg.d/*; then
  echo "deb: documents not checked (dpkg on this system leaves them out: /etc/dpkg/dpkg.cfg.d)"
else
  for f in README.md docs/cli.md docs/library.md docs/tone-capture.png examples/minimal_host.c; do
    [ -f "$doc/$f" ] || fail "$doc/$f is not installed"
  done
fi
ldconfig -p | grep -q 'libvemostream.so.1 ' || fail "the ldconfig trigger did not list the library"
mkdir "$work/tmp"
TMPDIR="$work/tmp" /usr/bin/vemo-stream status | grep -q '^PCI_Status: 4.08' || fail "vemo-stream status"
# The Python package from Debian's own path, finding the library and the
# program by the system's search alone.
echo '{"boards": [{"data": {"mode": "lossless"}}]}' > "$work/lossless.json"
used=$(cd "$work" && env -u PYTHONPATH -u VEMOSTREAM_LIBRARY -u VEMOSTREAM_PROGRAM TMPDIR="$work/tmp" \
  VEMO_SIM_CONFIG="$work/lossless.json" /usr/bin/python3 -c '
import vemostream
r = vemostream.capture("capture.bin", size=1)
print(vemostream.__file__, vemostream.Library().path, r.status_name, r.halves)')
[ "$used" = "/usr/lib/python3/dist-packages/vemostream/__init__.py libvemostream.so.1 ok 2" ] ||
  fail "the Python package from the system: $used"

# shellcheck disable=SC2086
dpkg -P $packages >/dev/null
for package in $packages; do
  [ -z "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" ] || fail "$package is still known to dpkg"
done
while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && fail "$f is left after removal"
done < "$work/files"
[ -e /usr/lib/python3/dist-packages/vemostream ] && fail "the Python package's folder is left after removal"
ldconfig -p | grep -q 'libvemostream' && fail "the library cache still lists the library"
echo "deb: $packages $version installed, used, removed and purged"
