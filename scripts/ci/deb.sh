#!/usr/bin/env bash
# CI stage "deb": the README's Debian package commands on a fresh copy of the
# tree; lintian on the packages; what each holds; then, installed on this
# machine with apt-get, the examples built against /usr through pkg-config
# and find_package, and kestro-host and kestro-client run from /usr/bin on
# loopback, kestro-bridge with DDS bound to loopback; last, the packages
# removed again, leaving none of their files.
#
#   bash scripts/ci/deb.sh WORK_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/scripts/ci/common.sh"
work=$(realpath -m "$1")
packages="libkestrolib3 libkestrolib-dev kestrolib-tools python3-kestrolib kestrolib-bridge"
version=$(sed -n 's/^project(KestroLib VERSION \([0-9.]*\) .*/\1/p' "$ROOT/CMakeLists.txt")
APT="$SUDO env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=300"

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
for p in $packages; do
    installed "$p" && fail "$p is installed on this machine already; this stage installs and removes it itself (apt remove $packages first)"
done

mkdir -p "$work"
readme_block "Debian packages" 1 >"$work/commands"
grep -v '^sudo apt install ' "$work/commands" >"$work/build.sh"
apt_line=$(grep '^sudo apt install ' "$work/commands") || fail "the README's package block has no 'sudo apt install' line"

step "README package commands, as written, in a fresh tree"
fresh_tree "$USER_TREE"
cd "$USER_TREE"
with_compiler_cache run_lines "$work/build.sh"
no_warnings "$work/build.sh.log" "the package build"
debs=(build-deb/packages/*.deb)
[ ${#debs[@]} -eq 5 ] || fail "expected 5 packages, cpack made: ${debs[*]}"

step "lintian"
lint=0
lintian --fail-on error,warning --pedantic --display-info "${debs[@]}" >"$work/lintian.log" 2>&1 || lint=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
[ $lint -eq 0 ] || fail "lintian reports errors or warnings (exit $lint)"

step "what each package holds"
contents() { dpkg-deb --contents build-deb/packages/"$1_${version}"_*.deb | awk '{print $6}' | grep -v '/$'; }
check_holds() {  # check_holds PACKAGE REGEX...: every file matches one of the patterns, every pattern a file
    local pkg=$1; shift
    local files pattern
    files=$(contents "$pkg") || fail "no package $pkg"
    while IFS= read -r f; do
        local ok=""
        for pattern in "$@"; do [[ $f =~ ^$pattern$ ]] && ok=1; done
        [ -n "$ok" ] || fail "$pkg holds $f, which belongs elsewhere"
    done <<<"$files"
    for pattern in "$@"; do
        grep -qE "^$pattern$" <<<"$files" || fail "$pkg lacks $pattern"
    done
}
lib='\./usr/lib/[a-z0-9_]+-linux-gnu[a-z0-9_]*'
check_holds libkestrolib3 "$lib/libKestroLib\.so\.3" "$lib/libKestroLib\.so\.$version" \
    '\./usr/share/doc/libkestrolib3/(copyright|changelog\.gz)'
check_holds libkestrolib-dev '\./usr/include/KestroLib\.h' "$lib/libKestroLib\.so" "$lib/pkgconfig/kestrolib\.pc" \
    "$lib/cmake/KestroLib/KestroLib[A-Za-z-]*\.cmake" '\./usr/share/doc/libkestrolib-dev/(copyright|changelog\.gz)'
check_holds kestrolib-tools '\./usr/bin/kestro-(host|client|discover)' '\./usr/share/man/man1/kestro-(host|client|discover)\.1\.gz' \
    '\./usr/share/kestrolib/wireshark/kestro\.lua' '\./usr/share/doc/kestrolib-tools/(copyright|changelog\.gz)' \
    '\./usr/share/kestrolib/web/index\.html' '\./usr/share/kestrolib/web/view\.js' '\./usr/share/kestrolib/web/view\.css'
check_holds python3-kestrolib '\./usr/lib/python3/dist-packages/kestrolib/[a-z_]+\.py' \
    '\./usr/lib/python3/dist-packages/kestrolib/py\.typed' '\./usr/share/doc/python3-kestrolib/(copyright|changelog\.gz)'
check_holds kestrolib-bridge '\./usr/bin/kestro-bridge' '\./usr/share/man/man1/kestro-bridge\.1\.gz' \
    '\./usr/share/doc/kestrolib-bridge/(copyright|changelog\.gz)'
arch=$(dpkg --print-architecture)
dev_depends=$(dpkg-deb -f "build-deb/packages/libkestrolib-dev_${version}_$arch.deb" Depends)
[ "$dev_depends" = "libkestrolib3 (= $version)" ] || fail "libkestrolib-dev depends on '$dev_depends'"
tools_depends=$(dpkg-deb -f "build-deb/packages/kestrolib-tools_${version}_$arch.deb" Depends)
[[ $tools_depends == "libkestrolib3 (= $version), "* ]] || fail "kestrolib-tools depends on '$tools_depends'"
# The C library from the programs; the web view's CivetWeb through
# kestro-client, three.js by name.
for dep in "libc6 " libcivetweb1 libjs-three; do
    [[ $tools_depends == *"$dep"* ]] || fail "kestrolib-tools does not depend on $dep: '$tools_depends'"
done
changelog_version=$(sed -n '1s/^kestrolib (\([^)]*\)).*/\1/p' "$ROOT/cmake/deb/changelog")
[ "$changelog_version" = "$version" ] || fail "cmake/deb/changelog starts at $changelog_version, the project is $version"
python_depends=$(dpkg-deb -f "build-deb/packages/python3-kestrolib_${version}_all.deb" Depends)
[[ $python_depends == "libkestrolib3 (= $version), python3"* ]] || fail "python3-kestrolib depends on '$python_depends'"
bridge_depends=$(dpkg-deb -f "build-deb/packages/kestrolib-bridge_${version}_$arch.deb" Depends)
[[ $bridge_depends == "libkestrolib3 (= $version), "* && $bridge_depends == *libddsc* ]] ||
    fail "kestrolib-bridge depends on '$bridge_depends'"
# The tools stay free of DDS: that is why the bridge has a package of its own.
[[ $tools_depends != *libddsc* ]] || fail "kestrolib-tools depends on DDS: '$tools_depends'"
step "Depends: libkestrolib-dev: $dev_depends; kestrolib-tools: $tools_depends; python3-kestrolib: $python_depends; kestrolib-bridge: $bridge_depends"

step "no RPATH, no build path inside"
rm -rf "$work/unpacked"
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$work/unpacked"; done
for f in "$work"/unpacked/usr/bin/* "$work"/unpacked/usr/lib/*/libKestroLib.so.*.*; do
    if readelf -d "$f" | grep -E 'RPATH|RUNPATH'; then fail "$f carries a library search path"; fi
done
# The user tree lies inside $ROOT, so its paths are among those looked for.
if grep -rl -e "$work" -e "$ROOT" "$work/unpacked"; then fail "build paths inside the packages"; fi

# From here on the packages are on the machine: whatever happens, they go again.
pkg_files=$work/package-files
cleanup() {
    local p left=""
    for p in $packages; do installed "$p" && left="$left $p"; done
    [ -z "$left" ] || $APT purge $left >/dev/null 2>&1 || true
}
trap cleanup EXIT

step "install: ${apt_line#sudo }, with apt-get"
# shellcheck disable=SC2086  # the README's glob, expanded here
$APT install --no-install-recommends ${apt_line#sudo apt install } >"$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log"; fail "apt-get install"; }
for p in $packages; do
    installed "$p" || fail "$p did not install"
    dpkg-query -L "$p" >>"$pkg_files"
done
# (grep reads all of its input: with pipefail, a grep -q that stops early
# would fail the pipe through the writer's SIGPIPE.)
ldconfig -p | grep 'libKestroLib\.so\.3 ' >/dev/null || fail "the loader cache does not list libKestroLib.so.3 (ldconfig trigger)"
ldd /usr/bin/kestro-client | grep -E "libKestroLib.so.3 => (/usr)?/lib/[a-z0-9_]+-linux-gnu[a-z0-9_]*/libKestroLib.so.3 " >/dev/null || fail "kestro-client does not find the library in /usr/lib: $(ldd /usr/bin/kestro-client)"
[ -z "$(pkg-config --cflags kestrolib)" ] || fail "pkg-config --cflags kestrolib names a folder: $(pkg-config --cflags kestrolib)"
[ "$(pkg-config --libs kestrolib | xargs)" = "-lKestroLib" ] || fail "pkg-config --libs kestrolib gives $(pkg-config --libs kestrolib)"
if command -v man >/dev/null; then man -w kestro-client >/dev/null || fail "man kestro-client finds no page"; fi

for lang in c cpp; do
    step "examples/$lang against /usr: find_package and pkg-config"
    rm -rf "$work/ex-$lang" "$work/pc-$lang"
    cmake -S "$ROOT/examples/$lang" -B "$work/ex-$lang" -G Ninja >"$work/ex-$lang.log" 2>&1 &&
        cmake --build "$work/ex-$lang" >>"$work/ex-$lang.log" 2>&1 || { cat "$work/ex-$lang.log"; fail "examples/$lang with find_package"; }
    grep -q "KestroLib_DIR:PATH=/usr/lib/" "$work/ex-$lang/CMakeCache.txt" || fail "find_package did not use the package"
    cp -r "$ROOT/examples/$lang" "$work/pc-$lang"
    rm -rf "$work/pc-$lang/build"  # a build of the source tree's own, against another install
    make -C "$work/pc-$lang" >"$work/pc-$lang.log" 2>&1 || { cat "$work/pc-$lang.log"; fail "examples/$lang with pkg-config"; }
    for exe in "$work/ex-$lang/kestro-example-$lang" "$work/pc-$lang/build/kestro-example-$lang"; do
        [ "$(env -u LD_LIBRARY_PATH "$exe" --version)" = "KestroLib $version.0" ] || fail "$exe --version"
        env -u LD_LIBRARY_PATH "$exe" --selftest | grep '^selftest ok' >/dev/null || fail "$exe --selftest"
    done
done

step "kestro-host and kestro-client from /usr/bin on loopback"
cd /
(unset LD_LIBRARY_PATH; loopback_stream /usr/bin/kestro-host /usr/bin/kestro-client 20)

step "kestro-client --web from /usr/bin serves the installed page and three.js"
(unset LD_LIBRARY_PATH; web_page_served /usr/bin/kestro-host /usr/bin/kestro-client)

step "kestro-bridge from /usr/bin against /usr/bin/kestro-host, DDS bound to loopback"
# Run as loopback_stream runs a client, less --frames: the topics listed, then
# 2 s of publishing with Cyclone DDS on the loopback interface alone and no
# multicast, so that its discovery goes to 127.0.0.1 only.
cat >"$work/bridge-run.sh" <<'EOS'
args=()
while [ $# -gt 0 ]; do case $1 in --frames) shift 2 ;; *) args+=("$1"); shift ;; esac; done
/usr/bin/kestro-bridge "${args[@]}" --list >"$BRIDGE_LOG" 2>&1 || exit 1
grep -q '^/kestro/rigid_bodies/RigidBody1/pose ' "$BRIDGE_LOG" || exit 1
CYCLONEDDS_URI=$LOOPBACK_DDS timeout --preserve-status -s INT 2 /usr/bin/kestro-bridge "${args[@]}" >"$BRIDGE_LOG" 2>&1 ||
    exit 1
grep -qE '^kestro-bridge: [1-9][0-9]* frames published .*\(stopped\)$' "$BRIDGE_LOG"
EOS
(unset LD_LIBRARY_PATH
 export BRIDGE_LOG=$work/bridge.log
 export LOOPBACK_DDS='<CycloneDDS><Domain Id="any"><General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex><Peers><Peer Address="127.0.0.1"/></Peers></Discovery></Domain></CycloneDDS>'
 loopback_stream /usr/bin/kestro-host kestro-bridge 1 bash "$work/bridge-run.sh") ||
    { cat "$work/bridge.log" >&2; fail "kestro-bridge from the package"; }

step "the Python package from /usr/lib/python3 against /usr/bin/kestro-host"
# Debian's interpreter, outside the tree, so that only the installed package can answer.
(cd / && env -u LD_LIBRARY_PATH -u PYTHONPATH -u KESTROLIB_LIBRARY /usr/bin/python3 -c \
    'import kestrolib, sys; sys.exit(kestrolib.__file__.startswith("/usr/lib/python3/dist-packages/") is False)') ||
    fail "python3 does not import kestrolib from the package"
(unset LD_LIBRARY_PATH PYTHONPATH KESTROLIB_LIBRARY
 loopback_stream /usr/bin/kestro-host stream.py 20 /usr/bin/python3 "$ROOT/examples/python/stream.py")

step "remove: apt-get remove $packages"
$APT remove $packages >"$work/apt-remove.log" 2>&1 || { cat "$work/apt-remove.log"; fail "apt-get remove"; }
for p in $packages; do installed "$p" && fail "$p is still installed"; done
left=0
while IFS= read -r f; do
    # Folders the system has anyway (/usr/bin, /usr/lib/...) stay; files and
    # the packages' own folders must be gone.
    if [ -e "$f" ] && { [ ! -d "$f" ] || [[ $f == */KestroLib || $f == */dist-packages/kestrolib || $f == */doc/*kestrolib* ]]; }; then
        echo "left behind: $f" >&2
        left=1
    fi
done < <(sort -u "$pkg_files")
[ $left -eq 0 ] || fail "files of the packages are left after apt-get remove"
# With no configuration files, removing leaves dpkg no record to purge.
for p in $packages; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = not-installed ] || fail "$p is left in state '$state' after apt-get remove"
done
echo "deb stage passed: $(sort -u "$pkg_files" | wc -l) paths installed and gone again"
