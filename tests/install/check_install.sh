#!/bin/sh
# Installs the build tree into a scratch prefix and checks what lands there,
# lints the man page, and builds the Debian package and checks its contents.
#   check_install.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
man="$build/elevpack.1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip_or_fail() {
  if [ "${CI:-}" = true ]; then fail "$* (CI must install it)"; fi
  echo "SKIP: $*"; exit 77
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ -x "$scratch/prefix/bin/elevpack" ] || fail "bin/elevpack not installed"
# Compressed as Debian's policy asks: gzip -9, no name or time stamp.
gz="$scratch/prefix/share/man/man1/elevpack.1.gz"
[ -f "$gz" ] || fail "man page not installed as man1/elevpack.1.gz"
gzip -dc "$gz" | cmp -s - "$man" || fail "installed man page is not the built one"
gzip -9 -n -c "$man" | cmp -s - "$gz" || fail "man page is not compressed with gzip -9 -n"
grep -q "^\.TH ELEVPACK 1 .* \"elevpack $version\" " "$man" || fail "man page does not name version $version"
cmp -s "$scratch/prefix/share/doc/elevpack/copyright" "$(dirname "$0")/../../LICENSE" || fail "licence not installed"
status=0
"$scratch/prefix/bin/elevpack" 2>"$scratch/banner" || status=$?
[ "$status" -eq 1 ] && grep -q "^ELEVPACK v$version: " "$scratch/banner" || fail "installed binary does not run"

# The man page renders without a warning.
command -v groff >/dev/null || skip_or_fail "groff is not installed (apt-get install groff)"
warnings=$(groff -ww -z -man "$man" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$man" || fail "mandoc warns"
fi

# cpack -G DEB makes a package with both files and the project's version.
command -v dpkg-deb >/dev/null || skip_or_fail "dpkg-deb is not installed"
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$scratch"/package/elevpack_"$version"_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no elevpack_$version package: $(ls "$scratch/package")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is $(dpkg-deb -f "$deb" Version)"
contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -q ' ./usr/bin/elevpack$' || fail "package lacks /usr/bin/elevpack"
echo "$contents" | grep -q ' ./usr/share/man/man1/elevpack.1.gz$' || fail "package lacks the compressed man page"
echo "$contents" | grep -q ' ./usr/share/doc/elevpack/copyright$' || fail "package lacks its copyright file"
echo "installed and packaged: $deb"
