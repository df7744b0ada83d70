#!/usr/bin/env bash
# The project's commands, each doing all set-up on a fresh Debian machine:
#   ./dev.sh demo    build everything and run the demo on the emulated board
#   ./dev.sh test    build everything and run every test
set -euo pipefail
cd "$(dirname "$0")"
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}

say() { printf '\n== %s\n' "$*"; }

# Installs what is missing from the given package lists (default: all).
setup() {
    local missing=() p lists=("$@")
    [ ${#lists[@]} -gt 0 ] ||
        mapfile -t lists < <(find . -name debian-packages -not -path './build*')
    for p in $(sed 's/#.*//' "${lists[@]}" | tr -s ' \t' '\n' | sort -u); do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    say "installing ${missing[*]}"
    local sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

build() {
    cmake -S . -B "$BUILD" >/dev/null
    cmake --build "$BUILD" -j"$JOBS"
}

native_tests() {
    say "native and JVM tests"
    ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS"
}

valgrind_tests() {
    say "native suites under valgrind"
    local t
    # The racing tests are left to the plain run: valgrind serialises threads.
    for t in "$BUILD"/tests/*_test; do
        valgrind -q --error-exitcode=1 --leak-check=full \
            --errors-for-leak-kinds=definite,indirect \
            --suppressions=tests/valgrind.supp \
            "$t" --gtest_brief=1 --gtest_filter='-*Racing*'
    done
}

# ---- the same native suite built for the board's ARMv7, run under qemu-arm
ARM_BUILD=${ARM_BUILD:-build-arm}
# Target libraries beyond the cross toolchain, from Debian's armhf archive,
# unpacked under the build dir: the machine's own packages stay as they are.
ARM_PACKAGES=(android-liblog android-liblog-dev)

arm_tests() {
    say "native suites for ARMv7 under qemu-arm"
    local t0=$SECONDS libs
    libs=$(tools/armhf_apt.py "$ARM_BUILD/armhf" "${ARM_PACKAGES[@]}")
    cmake -S . -B "$ARM_BUILD" -DBOARD_JAVA=OFF -DBOARD_TARGET_LIBS="$libs" \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" >/dev/null
    cmake --build "$ARM_BUILD" -j"$JOBS"
    local t1=$SECONDS
    ctest --test-dir "$ARM_BUILD" --output-on-failure -j"$JOBS"
    say "ARM build $((t1 - t0)) s, ARM tests $((SECONDS - t1)) s"
}
# ---- end of the ARM block

# The LED module in Debian's own kernels, booted in QEMU (x86-64 and ARMv7).
vm_tests() {
    local arch
    for arch in x86_64 arm; do
        say "the LED module in a $arch VM"
        local t0=$SECONDS
        tests/vm/run "$arch" "$BUILD/vm"
        say "$arch VM run $((SECONDS - t0)) s"
    done
}

# AddressSanitizer cannot run here: its shadow gap covers the GPIO block's
# fixed address.  The undefined-behaviour sanitizer can.
ubsan_tests() {
    say "native suites under the undefined-behaviour sanitizer"
    local san="-fsanitize=undefined -fno-sanitize-recover=all"
    cmake -S . -B "$BUILD-ubsan" -DBOARD_JAVA=OFF -DCMAKE_C_FLAGS="$san" \
        -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=undefined \
        -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=undefined >/dev/null
    cmake --build "$BUILD-ubsan" -j"$JOBS"
    ctest --test-dir "$BUILD-ubsan" --output-on-failure -j"$JOBS"
}

case "${1:-}" in
demo)
    shift
    setup debian-packages
    build
    exec "$BUILD/run-demo" "$@"
    ;;
test)
    setup
    build
    valgrind_tests
    ubsan_tests
    native_tests
    arm_tests
    vm_tests
    ;;
*)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
