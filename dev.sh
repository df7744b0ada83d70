#!/usr/bin/env bash
# The project's commands, each doing all set-up on a fresh Debian machine:
#   ./dev.sh demo    build everything and run the demo on the emulated board
#   ./dev.sh board -- COMMAND...
#                    run COMMAND on the virtual board, watched on a local page
#   ./dev.sh test    build everything and run every test
#   ./dev.sh bench   build optimised, time every native method against its floor
set -euo pipefail
cd "$(dirname "$0")"
BUILD=${BUILD:-build}
JOBS=$(nproc)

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
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q \
        --no-install-recommends "${missing[@]}"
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

# The toolchain file alone: it fetches the armhf libraries into the build.
arm_tests() {
    say "native suites for ARMv7 under qemu-arm"
    local t0=$SECONDS
    cmake -S . -B "$ARM_BUILD" -DBOARD_JAVA=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" >/dev/null
    cmake --build "$ARM_BUILD" -j"$JOBS"
    local t1=$SECONDS
    ctest --test-dir "$ARM_BUILD" --output-on-failure -j"$JOBS"
    say "ARM build $((t1 - t0)) s, ARM tests $((SECONDS - t1)) s"
}
# ---- end of the ARM block

# Every bridge built for ARMv7 from its Android.mk alone, compared with the
# ARM build's libraries; then broken copies, which the check must refuse.
android_mk_tests() {
    say "the Android makefiles, through ndk-build stand-ins"
    tools/androidmk/check "$ARM_BUILD"
    tests/androidmk/broken.sh "$ARM_BUILD"
}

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

# An optimised build of its own; the table also goes to $BENCH_BUILD/bench/bench.md.
BENCH_BUILD=${BENCH_BUILD:-build-bench}
bench() {
    cmake -S . -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BENCH_BUILD" -j"$JOBS" --target board_bench
    # The board's nodes are made in a private mount namespace: root only.
    local sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo "$BENCH_BUILD/bench/board_bench" --markdown "$BENCH_BUILD/bench/bench.md" "$@"
}

# The serial line needs no emulated board (no GPIO block in the shadow
# gap), so its suite and the null-modem cable's run under AddressSanitizer.
asan_tests() {
    say "serial line suites under AddressSanitizer"
    local san="-fsanitize=address -fno-omit-frame-pointer" t
    cmake -S . -B "$BUILD-asan" -DBOARD_JAVA=OFF -DCMAKE_C_FLAGS="$san" \
        -DCMAKE_CXX_FLAGS="$san" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address \
        -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address >/dev/null
    cmake --build "$BUILD-asan" -j"$JOBS" \
        --target SerialLine SerialLine_bridge_test nullmodem_test
    for t in SerialLine_bridge_test nullmodem_test; do
        ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1 \
            "$BUILD-asan/tests/$t" --gtest_brief=1
    done
}

case "${1:-}" in
demo)
    shift
    setup debian-packages
    build
    exec "$BUILD/run-demo" "$@"
    ;;
board)
    shift
    setup debian-packages
    build
    exec "$BUILD/run-board" "$@"
    ;;
test)
    setup
    build
    valgrind_tests
    ubsan_tests
    asan_tests
    native_tests
    arm_tests
    android_mk_tests
    vm_tests
    ;;
bench)
    shift
    setup debian-packages
    bench "$@"
    ;;
*)
    echo "usage: $0 demo|board -- COMMAND...|test|bench" >&2
    exit 2
    ;;
esac
