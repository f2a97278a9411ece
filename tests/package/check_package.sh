#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it as a user's
# machine would see it: its files, its dependencies, the program it holds,
# the desktop entry, the AppStream metadata, the icons and the manual page,
# and lintian. Exits 1 naming the first check that fails.
# Usage: tests/package/check_package.sh BUILD-DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: $0 BUILD-DIR}" && pwd)"
work="$build/package"
rm -rf "$work"
mkdir -p "$work"

fail() { echo "FAIL package: $*"; exit 1; }
ok() { echo "ok package: $*"; }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) || { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb="$work/pellum_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "cpack made no $deb"
ok "built $(basename "$deb")"

# Exactly these files, nothing missing and nothing more.
expected="./usr/bin/pellum
./usr/share/applications/pellum.desktop
./usr/share/doc/pellum/changelog.gz
./usr/share/doc/pellum/copyright
./usr/share/icons/hicolor/128x128/apps/pellum.png
./usr/share/icons/hicolor/16x16/apps/pellum.png
./usr/share/icons/hicolor/256x256/apps/pellum.png
./usr/share/icons/hicolor/32x32/apps/pellum.png
./usr/share/icons/hicolor/48x48/apps/pellum.png
./usr/share/icons/hicolor/64x64/apps/pellum.png
./usr/share/icons/hicolor/scalable/apps/pellum.svg
./usr/share/man/man1/pellum.1.gz
./usr/share/metainfo/example.pellum.Pellum.metainfo.xml"
listed="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)"
echo "$listed" | sed 's/^/  /'
if [ "$listed" != "$(echo "$expected" | LC_ALL=C sort)" ]; then
    diff <(echo "$expected" | LC_ALL=C sort) <(echo "$listed") || true
    fail "the package's files differ from the expected list"
fi
bad_modes="$(dpkg-deb -c "$deb" | awk '$2 != "root/root" || ($1 ~ /^d/ && $1 != "drwxr-xr-x") || ($1 ~ /^-/ && $1 != "-rw-r--r--" && $6 != "./usr/bin/pellum") || ($6 == "./usr/bin/pellum" && $1 != "-rwxr-xr-x")')"
[ -z "$bad_modes" ] || fail "owners or modes: $bad_modes"
ok "files, owners and modes"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = pellum ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), the project's is $version"
depends="$(field Depends)"
for lib in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libstdc++6; do
    [[ "$depends" == *"$lib (>="* ]] || fail "Depends lacks $lib from dpkg-shlibdeps: $depends"
done
ok "Depends: $depends"
# Brought by default with the package: the font the window asks for, and the
# platform plugin of a Wayland desktop without an X server.
recommends="$(field Recommends)"
for pkg in fonts-liberation2 qt6-wayland; do
    [[ ", $recommends," == *", $pkg,"* || ", $recommends," == *", $pkg ("* ]] || fail "Recommends lacks $pkg: $recommends"
done
ok "Recommends: $recommends"

root="$work/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin/pellum"
file -b "$bin" | grep -q 'ELF.*, stripped' || fail "usr/bin/pellum is not a stripped ELF program: $(file -b "$bin")"
# The packaged program runs; --version and --help need no display.
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --version)" = "pellum $version" ] || fail "pellum --version"
help="$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --help)"
ok "the program runs: $("$bin" --version)"

out="$(desktop-file-validate "$root/usr/share/applications/pellum.desktop" 2>&1)" || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate has remarks: $out"
ok "desktop-file-validate"

metainfo="$root/usr/share/metainfo/example.pellum.Pellum.metainfo.xml"
out="$(appstreamcli validate --no-net "$metainfo" 2>&1)" || fail "appstreamcli validate: $out"
ok "appstreamcli validate: $(echo "$out" | tail -n 1)"

# The same version everywhere it is written.
release="$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)"
[ "$release" = "$version" ] || fail "the metainfo's newest release is $release, the package is $version"
logged="$(zcat "$root/usr/share/doc/pellum/changelog.gz" | sed -n '1s/^pellum (\([^)]*\)).*/\1/p')"
[ "$logged" = "$version" ] || fail "the changelog's newest entry is $logged, the package is $version"
ok "version $version in the metainfo and the changelog"

# Icons: each picture of its directory's size, all as the design draws them,
# and the SVG rendering as the largest picture does.
icons="$root/usr/share/icons/hicolor"
for size in 16 32 48 64 128 256; do
    file -b "$icons/${size}x${size}/apps/pellum.png" | grep -q "PNG image data, $size x $size, 8-bit/color RGBA" ||
        fail "${size}x${size} icon: $(file -b "$icons/${size}x${size}/apps/pellum.png")"
done
drawn="$work/drawn"
QT_QPA_PLATFORM=offscreen "$build/tools/make_icon" "$drawn" 2>/dev/null || fail "make_icon failed"
diff -r "$drawn/hicolor" "$here/data/icons/hicolor" >/dev/null ||
    fail "data/icons is not what tools/make_icon draws: run it again (see tools/make_icon.cpp)"
rsvg-convert -w 256 -h 256 "$icons/scalable/apps/pellum.svg" -o "$work/svg256.png" || fail "the SVG icon does not render"
# Mean difference per channel, 0 to 1; anti-aliasing alone stays far below 0.01.
# (compare exits 1 whenever the two differ at all.)
mae="$( (compare -metric MAE "$icons/256x256/apps/pellum.png" "$work/svg256.png" null: 2>&1 || true) | sed -n 's/.*(\(.*\)).*/\1/p')"
awk -v m="$mae" 'BEGIN { exit !(m != "" && m < 0.01) }' || fail "the SVG icon differs from the 256-pixel one (mean difference $mae)"
ok "icons: six sizes and the SVG, as drawn (SVG against 256 px: mean difference $mae)"

# The manual page renders without a warning and documents every option.
page="$root/usr/share/man/man1/pellum.1.gz"
out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)" || fail "man: $out"
[ -z "$out" ] || fail "the manual page has warnings: $out"
text="$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)"
for option in $(echo "$help" | grep -oE -- '--[a-z]+' | sort -u); do
    [[ "$text" == *"$option"* ]] || fail "the manual page does not describe $option"
done
for topic in 5001 "CR LF" "80 bytes" SIGTERM "exits with status 2"; do
    [[ "$text" == *"$topic"* ]] || fail "the manual page does not mention '$topic'"
done
ok "manual page"

# No error and no warning; information tags are printed for a person to see.
status=0
out="$(lintian --fail-on error,warning --display-level '>=info' "$deb" 2>&1)" || status=$?
echo "$out" | grep -v 'running with root privileges' || true
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (status $status)"
ok "lintian: no error or warning"
echo "all package checks passed"
