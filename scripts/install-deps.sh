#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only
# when something is missing. Needs root (or sudo) when it has to install.
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake ninja-build ccache g++ g++-multilib pkg-config libgtest-dev libgmock-dev googletest \
         libbenchmark-dev libeigen3-dev iproute2 valgrind clang clang-format libclang-rt-14-dev lintian \
         python3 python3-pytest python3-numpy python3-setuptools python3-wheel python3-pip python3-venv \
         libpcap-dev tshark tmux man-db nodejs libjs-three libcivetweb-dev chromium chromium-driver \
         python3-selenium cyclonedds-dev cyclonedds-tools libfastrtps-dev fastddsgen; do
    have_pkg "$p" || need+=("$p")
done
# fastddsgen (the bridge test's type generator) is a Java program whose
# package names no Java runtime: any one will do.
command -v java >/dev/null || have_pkg default-jre-headless || need+=(default-jre-headless)
SUDO=""
apt_install() {  # apt_install PACKAGE...: as root, or through sudo
    echo "installing: $*"
    if [ "$(id -u)" -ne 0 ] && [ -z "$SUDO" ]; then
        command -v sudo >/dev/null || { echo "please install as root: apt-get install $*" >&2; exit 1; }
        SUDO=sudo
    fi
    export DEBIAN_FRONTEND=noninteractive
    # tshark asks whether to install its capture helper setuid; the tests read files only.
    if [[ " $* " == *" tshark "* ]] && command -v debconf-set-selections >/dev/null; then
        echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
    fi
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends "$@" >/dev/null
}
[ ${#need[@]} -eq 0 ] || apt_install "${need[@]}"

# The 32-bit tests run under user-mode emulation only where this kernel
# cannot run i386 programs (or KESTRO_M32_RUN=emulated asks for it); the
# probe needs g++-multilib, installed above.
. "$(dirname "$0")/ci/m32.sh"
m32_check_mode
if ! have_pkg qemu-user && m32_wants_emulator; then
    apt_install qemu-user
fi
