#!/bin/sh
# The .deb in this machine's own system, as a user installs it: dpkg -i,
# the program, its man page and the library found by the system's search,
# then dpkg -r, after which nothing of it is left. Root only, and never while
# a vemostream package is installed already (it would be replaced and then
# removed).  Usage: deb_system_test.sh BUILD_DIR
set -eu
build=$(cd "${1:?usage: deb_system_test.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "deb: skipped (installing into the system needs root)"
  exit 0
fi
if dpkg-query -W -f='${Status}' vemostream 2>/dev/null | grep -q 'ok installed'; then
  echo "deb: skipped (a vemostream package is installed already)"
  exit 0
fi
work=$(mktemp -d)
trap 'dpkg -P vemostream >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "deb: FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/vemostream_*.deb)
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' > "$work/files"

dpkg -i "$deb" >/dev/null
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
ldconfig -p | grep -q 'libvemostream.so.1 ' || fail "the ldconfig trigger did not list the library"
mkdir "$work/tmp"
TMPDIR="$work/tmp" /usr/bin/vemo-stream status | grep -q '^PCI_Status: 4.08' || fail "vemo-stream status"
loaded=$(cd "$work" && PYTHONPATH="$source_dir/python" /usr/bin/python3 -B -c \
  'import vemostream; print(vemostream.Library().path)')
[ "$loaded" = libvemostream.so.1 ] || fail "the Python package found $loaded, not the system's library"

dpkg -r vemostream >/dev/null
dpkg-query -W -f='${Status}' vemostream 2>/dev/null | grep -q 'ok installed' && fail "still installed"
while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && fail "$f is left after removal"
done < "$work/files"
ldconfig -p | grep -q 'libvemostream' && fail "the library cache still lists the library"
echo "deb: vemostream $version installed, used and removed"
