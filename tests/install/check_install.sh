#!/bin/sh
# Installs the build tree into a scratch prefix and checks what lands there,
# lints the man page, and builds the Debian package and checks its contents.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip_or_fail() {
  if [ "${CI:-}" = true ]; then fail "$* (CI must install it)"; fi
  echo "SKIP: $*"; exit 77
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ -x "$scratch/prefix/bin/elevpack" ] || fail "bin/elevpack not installed"
cmp -s "$scratch/prefix/share/man/man1/elevpack.1" "$source/man/elevpack.1" || fail "man page not installed"
status=0
"$scratch/prefix/bin/elevpack" 2>"$scratch/banner" || status=$?
[ "$status" -eq 1 ] && grep -q '^ELEVPACK v0.91: ' "$scratch/banner" || fail "installed binary does not run"

# The man page renders without a warning.
command -v groff >/dev/null || skip_or_fail "groff is not installed (apt-get install groff)"
warnings=$(groff -ww -z -man "$source/man/elevpack.1" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$source/man/elevpack.1" || fail "mandoc warns"
fi

# cpack -G DEB makes a package with both files and the project's version.
command -v dpkg-deb >/dev/null || skip_or_fail "dpkg-deb is not installed"
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$scratch"/package/elevpack_0.91_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no elevpack_0.91 package: $(ls "$scratch/package")"
[ "$(dpkg-deb -f "$deb" Version)" = 0.91 ] || fail "package version is $(dpkg-deb -f "$deb" Version)"
contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -q ' ./usr/bin/elevpack$' || fail "package lacks /usr/bin/elevpack"
echo "$contents" | grep -q ' ./usr/share/man/man1/elevpack.1$' || fail "package lacks the man page"
echo "installed and packaged: $deb"
