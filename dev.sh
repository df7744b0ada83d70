#!/usr/bin/env bash
# The project's commands, each doing all set-up on a fresh Debian machine:
#   ./dev.sh demo    build everything and run the demo on the emulated board
#   ./dev.sh board -- COMMAND...
#                    run COMMAND on the virtual board, watched on a local page
#   ./dev.sh test [STAGE...]
#                    build everything and run every test, or those stages
#   ./dev.sh bench   build optimised, time every native method against its floor
#   ./dev.sh soak    the long descriptor soak and fuzz runs, and power cuts (root)
#   ./dev.sh package build, then write the Debian package of the installed tree
#   ./dev.sh help    every command with its options
set -euo pipefail
CALLER_DIR=$PWD    # where a program on the board runs
cd "$(dirname "$0")"
# The default build; every other preset builds beside it, in
# $BUILD-<preset>, as CMakePresets.json places build-<preset> beside build.
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}

say() { printf '\n== %s\n' "$*"; }

# stage NAME COMMAND...: runs one stage and notes its time; every stage's
# time is printed when the command ends, a failed stage's too.
STAGE_TIMES=() STAGE_NAME= STAGE_START=
stage() {
    STAGE_NAME=$1 STAGE_START=$SECONDS
    shift
    "$@"
    STAGE_TIMES+=("$(printf '%-12s %5d s' "$STAGE_NAME" $((SECONDS - STAGE_START)))")
    STAGE_NAME=
}
stage_times() {
    [ ${#STAGE_TIMES[@]} -gt 0 ] || [ -n "$STAGE_NAME" ] || return 0
    say "stage times"
    local t
    for t in "${STAGE_TIMES[@]}"; do echo "   $t"; done
    [ -z "$STAGE_NAME" ] ||
        printf '   %-12s %5d s  FAILED\n' "$STAGE_NAME" $((SECONDS - STAGE_START))
    printf '   %-12s %5d s\n' total "$SECONDS"
}
trap stage_times EXIT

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

# Every build is one of CMakePresets.json's, in the directory its
# variable here names.
build() {
    cmake --preset default -B "$BUILD" >/dev/null
    cmake --build "$BUILD" -j"$JOBS"
}

# The build before a program runs (demo, board): quiet unless it fails,
# then its output on standard error, so that the program's standard
# output holds only what the program writes.
quiet_build() {
    local log status=0
    log=$(mktemp)
    { cmake --preset default -B "$BUILD" && cmake --build "$BUILD" -j"$JOBS"; } >"$log" 2>&1 ||
        status=$?
    [ "$status" -eq 0 ] || cat "$log" >&2
    rm -f "$log"
    return "$status"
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
ARM_BUILD=$BUILD-arm

# The toolchain file alone: it fetches the armhf libraries into the build.
ARM_BUILT=
arm_build() {
    cmake --preset arm -B "$ARM_BUILD" >/dev/null
    cmake --build "$ARM_BUILD" -j"$JOBS"
    ARM_BUILT=1
}
arm_tests() {
    say "native suites for ARMv7 under qemu-arm"
    local t0=$SECONDS
    arm_build
    local t1=$SECONDS
    ctest --test-dir "$ARM_BUILD" --output-on-failure -j"$JOBS"
    say "ARM build $((t1 - t0)) s, ARM tests $((SECONDS - t1)) s"
}
# ---- end of the ARM block

# Every bridge built for ARMv7 from its Android.mk alone, compared with the
# ARM build's libraries; then broken copies, which the check must refuse.
android_mk_tests() {
    say "the Android makefiles, through ndk-build stand-ins"
    [ -n "$ARM_BUILT" ] || arm_build
    tools/androidmk/check "$ARM_BUILD"
    tests/androidmk/broken.sh "$ARM_BUILD"
}

# The LED module in one of Debian's own kernels (x86_64 or arm), in QEMU.
vm_test() {
    say "the LED module in a $1 VM"
    tests/vm/host/run.py "$1" "$BUILD/vm"
}

# The calibration file against $2 power cuts of a $1 VM (x86_64, arm):
# QEMU killed at random moments of a calibration loop on an ext4 disk,
# the file judged by the next boot on the same disk (tests/vm/host/powercut.py;
# the seed is printed).
power_cuts() {
    say "the calibration file against $2 power cuts, in the $1 VM"
    tests/vm/host/powercut.py "$1" "$BUILD/vm" --cuts "$2"
}

# The undefined-behaviour sanitizer on x86-64, where AddressSanitizer
# cannot run (asan_tests).
ubsan_tests() {
    say "native suites under the undefined-behaviour sanitizer"
    # The benchmark and the system-call and heap tests are the plain
    # build's: strace and the heap counter see the same calls without the
    # sanitizer.
    cmake --preset ubsan -B "$BUILD-ubsan" >/dev/null
    cmake --build "$BUILD-ubsan" -j"$JOBS"
    ctest --test-dir "$BUILD-ubsan" --output-on-failure -j"$JOBS"
}

# An optimised build of its own; the tables also go to $BENCH_BUILD/bench/:
# the methods' to bench.md, the virtual board's waits' to waits.md.
BENCH_BUILD=$BUILD-bench
bench() {
    local methods=1 waits=1 a
    for a in "$@"; do
        case $a in
        --only | --no-jvm) waits= ;;
        esac
    done
    [ "${1:-}" != --waits ] || methods=
    cmake --preset bench -B "$BENCH_BUILD" >/dev/null
    cmake --build "$BENCH_BUILD" -j"$JOBS" --target board_bench bench_waits
    if [ -n "$methods" ]; then
        # The board's nodes are made in a private mount namespace: root only.
        local sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo "$BENCH_BUILD/bench/board_bench" --markdown "$BENCH_BUILD/bench/bench.md" "$@"
    fi
    # The waits run on the virtual board, as whoever calls.
    [ -z "$waits" ] || "$BENCH_BUILD/bench/waits-bench" --markdown "$BENCH_BUILD/bench/waits.md"
}

# Every native suite under AddressSanitizer, built for 32-bit x86: there
# the GPIO block's fixed address is ordinary high memory, while x86-64
# AddressSanitizer keeps it in its shadow gap.  The legacy layout (setarch
# -L) maps upwards from low memory, so no fake stack or library lands on
# the block first.  Debian's i386 Android log comes into the build tree,
# which a preset cannot fetch.
ASAN_BUILD=$BUILD-asan32
# Configures preset $2 (asan32, fuzz) in $1 with that log.
i386_asan_build() {
    local dir=$1 preset=$2 log
    log=$(tools/foreign_apt.py --arch i386 "$dir/i386" android-liblog android-liblog-dev)
    cmake --preset "$preset" -B "$dir" \
        -DANDROID_LOG_INCLUDE="$log/usr/include/android" \
        -DANDROID_LOG_LIBRARY="$log/usr/lib/i386-linux-gnu/android/liblog.so" >/dev/null
}
ASAN_RUN=(env ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1:verify_asan_link_order=0 setarch -L)

asan_tests() {
    say "native suites under AddressSanitizer (32-bit x86)"
    local t0=$SECONDS
    i386_asan_build "$ASAN_BUILD" asan32
    cmake --build "$ASAN_BUILD" -j"$JOBS"
    "${ASAN_RUN[@]}" ctest --test-dir "$ASAN_BUILD" --output-on-failure -j"$JOBS"
    say "AddressSanitizer build and tests $((SECONDS - t0)) s"
}

# libFuzzer (clang) through the built libraries, the same 32-bit x86
# AddressSanitizer build; each target starts from its inputs in
# tests/fuzz/corpus/, crash inputs among them.  $1: libFuzzer's limit.
FUZZ_BUILD=$BUILD-fuzz
fuzz_tests() {
    say "fuzzing: $*"
    local t0=$SECONDS t
    i386_asan_build "$FUZZ_BUILD" fuzz
    cmake --build "$FUZZ_BUILD" -j"$JOBS" --target fuzz_targets
    for t in serial_read speed calibration lcd_write_byte; do
        mkdir -p "$FUZZ_BUILD/corpus/$t"
        if ! "${ASAN_RUN[@]}" "$FUZZ_BUILD/tests/fuzz/${t}_fuzz" "$@" \
            -artifact_prefix="$FUZZ_BUILD/$t-" -print_final_stats=1 \
            "$FUZZ_BUILD/corpus/$t" "tests/fuzz/corpus/$t" >"$FUZZ_BUILD/$t.log" 2>&1; then
            tail -n 40 "$FUZZ_BUILD/$t.log"
            echo "fuzz target $t failed; the input is in $FUZZ_BUILD" >&2
            return 1
        fi
        echo "$t: $(grep -h '^Done' "$FUZZ_BUILD/$t.log")"
    done
    say "fuzz build and runs $((SECONDS - t0)) s"
}

# Every method 10^5 times, the drivers failing every other round (the
# suite's run is short); the compass needs root for its private /etc.
soak() {
    say "descriptor soak: 100000 calls per method"
    SOAK_CALLS=100000 "$BUILD/tests/soak_test" --gtest_brief=1
    fuzz_tests -runs=1000000
    power_cuts x86_64 100
    # Each ARMv7 boot is emulated: the soak's place, not the test run's.
    power_cuts arm 30
}

# The test run's stages in their order: each stage's name, the stage it
# needs run first, its command, and what ./dev.sh help test says of it (a
# row without a name says more of the row above).  The stages a command
# line may name, the run and the help are all made from this table, and
# docs/testing.md's table of their times names them in the same order.
stage_table() {
    cat <<'EOF'
setup      |       | setup                        | install the Debian packages the build and tests need
build      |       | build                        | the default build, which valgrind and native test
valgrind   | build | valgrind_tests               | the native suites under valgrind
ubsan      |       | ubsan_tests                  | the native suites under the undefined-behaviour sanitizer
asan       |       | asan_tests                   | the native suites under AddressSanitizer, 32-bit x86
fuzz       |       | fuzz_tests -max_total_time=5 | each fuzz target for 5 s, built with clang like asan's
native     | build | native_tests                 | every native and JVM test with CTest, the page's too, and
           |       |                              | the Debian package, its tree and the Maven example on it
arm        |       | arm_tests                    | the native suites built for ARMv7, run under qemu-arm
android-mk |       | android_mk_tests             | every bridge built for ARMv7 from its Android.mk alone
vm-x86_64  |       | vm_test x86_64               | the LED module, and every bridge against the emulated
           |       |                              | drivers as a module, in Debian's x86-64 kernel in QEMU
powercut   |       | power_cuts x86_64 3          | the calibration file against 3 power cuts of that VM
vm-arm     |       | vm_test arm                  | the same as vm-x86_64 in Debian's ARMv7 kernel
EOF
}
# stage_field NAME N: field N of the stage's row (2 what it needs, 3 its
# command), blanks trimmed.
stage_field() {
    stage_table | awk -F'|' -v name="$1" -v n="$2" '
        { gsub(/^ +| +$/, "", $1) }
        $1 == name { gsub(/^ +| +$/, "", $n); print $n }'
}
STAGES=$(stage_table | awk -F'|' '{ gsub(/ /, "", $1) } $1 != "" { printf "%s ", $1 }')
STAGES_RUN=" "
# A stage runs once however often it is named, after the stage it needs.
run_stage() {
    [[ "$STAGES_RUN" != *" $1 "* ]] || return 0
    local needs command
    needs=$(stage_field "$1" 2)
    [ -z "$needs" ] || run_stage "$needs"
    STAGES_RUN+="$1 "
    command=$(stage_field "$1" 3)
    # shellcheck disable=SC2086 # the command and its arguments are words
    stage "$1" $command
}

# Each command's help: its synopsis line, then what it does and its
# options.  ./dev.sh help shows every command's; COMMAND --help its own.
COMMANDS="demo board test bench soak package help"
command_help() {
    case $1 in
    demo) cat <<'EOF'
demo [--plain] [--loop]
      build everything and run the demo on the emulated board
      --plain        print frames as lines instead of redrawing them
      --loop         repeat until q or Ctrl-C
EOF
        ;;
    board) cat <<'EOF'
board [OPTION]... [--] COMMAND...
      build, then run COMMAND on the virtual board, watched on a local page
      --port N       the page's port; 0: any free one (without it 8320, or
                     any free one when that is taken)
      --stay         keep the page up after COMMAND ends, until Ctrl-C
      --trace[=FILE] decode every call on the board's nodes and serial
                     port, to standard error or to FILE
      --scenario FILE
                     run COMMAND once for each scenario file, on a fresh
                     board, checking its steps (status 0: every step held,
                     1: one failed, 2: a file that does not load)
      --junit FILE   write the scenarios' outcome as a JUnit XML report
      --record FILE  write what is done on the page while COMMAND runs,
                     and what the board shows after each input, to FILE
                     as a scenario that replays it
      Without --scenario the status is COMMAND's; either way 2 for a
      wrong command line, 125 for a fault of the board's own (a port
      taken, a file it cannot write), 126 for a COMMAND that is no
      program, 127 for one not found, 128+N when stopped by signal N
EOF
        ;;
    test) cat <<'EOF'
test [STAGE...]
      build everything and run every test, stage by stage; each stage's
      time is printed when it ends.  Given STAGEs, those alone in the
      order given, after setup, each building what it needs:
EOF
        stage_table | awk -F'|' '{ gsub(/^ +| +$/, "", $1); gsub(/^ +| +$/, "", $4)
            printf "      %-12s %s\n", $1, $4 }'
        ;;
    bench) cat <<'EOF'
bench [--only LIBRARY.METHOD] [--no-jvm] [--waits]
      build optimised and time every native method against its floor, as
      root (through sudo), then the virtual board's waits; the tables also
      go to build-bench/bench/bench.md and waits.md
      --only LIBRARY.METHOD
                     time that method alone, e.g. corelamp.LEDControl
      --no-jvm       leave out the rows timed from a JVM, and the waits
      --waits        time the virtual board's waits alone (not as root)
EOF
        ;;
    soak) cat <<'EOF'
soak
      the long runs, as root: every native method 10^5 times with the
      drivers failing every other round, each fuzz target 10^6 runs, and
      power cuts of the calibration's VM: 100 on x86-64, 30 on ARMv7
EOF
        ;;
    package) cat <<'EOF'
package
      build, then write the Debian package of what cmake --install
      installs (run-board, the board's libraries, the jars with their
      POMs, the manual and the examples) to build/package/
EOF
        ;;
    help) cat <<'EOF'
help [COMMAND]
      every command with its options, or COMMAND's alone
EOF
        ;;
    esac
}

usage() {
    local c
    echo "usage: ./dev.sh COMMAND [OPTIONS]"
    for c in $COMMANDS; do
        echo
        command_help "$c" | sed 's/^/  /'
    done
    cat <<'EOF'

Every command takes --help.  In the environment: BUILD the build
directory (default build; each other preset builds beside it, in
BUILD-PRESET), JOBS the parallel build and test jobs (default: every core).
EOF
}
command_usage() { command_help "$1" | sed '1s,^,usage: ./dev.sh ,'; }

# refuse COMMAND WHY: one line naming what is wrong, and status 2.
refuse() {
    echo "$0 $1: $2; usage: $0 $(command_help "$1" | sed -n 1p)" >&2
    exit 2
}

# options COMMAND ARG...: refuses what COMMAND does not take before
# anything is installed or built, and answers --help.  The values are the
# command's own to judge: run-board's port, the benchmark's method name.
options() {
    local cmd=$1 arg
    shift
    while [ $# -gt 0 ]; do
        arg=$1
        shift
        case "$cmd $arg" in
        "$cmd --help" | "$cmd -h")
            command_usage "$cmd"
            exit 0
            ;;
        "demo --plain" | "demo --loop" | "board --stay" | "board --trace" | \
            "board --trace="?* | "bench --no-jvm" | "bench --waits") ;;
        "board --port" | "board --scenario" | "board --junit" | "board --record" | "bench --only")
            [ $# -gt 0 ] || refuse "$cmd" "$arg takes a value"
            shift
            ;;
        "board --")
            [ $# -gt 0 ] || refuse board "no command to run on the board"
            return
            ;;
        "board --trace=") refuse board "--trace= takes a file" ;;
        "board --"* | "$cmd -"*) refuse "$cmd" "unknown option '$arg'" ;;
        "board "*) return ;; # the command to run
        "test "*)
            [[ " $STAGES " == *" $arg "* ]] || refuse test "no stage '$arg'"
            ;;
        *) refuse "$cmd" "unexpected argument '$arg'" ;;
        esac
    done
    [ "$cmd" != board ] || refuse board "no command to run on the board"
}

case "${1:-}" in
demo | board | test | bench | soak | package) options "$@" ;;
esac
case "${1:-}" in
demo)
    shift
    setup debian-packages >&2
    quiet_build
    exec "$BUILD/run-demo" "$@"
    ;;
board)
    shift
    setup debian-packages >&2
    quiet_build
    run_board=$(cd "$BUILD" && pwd)/run-board
    cd "$CALLER_DIR"
    BOARD_RUNNER="$0 board" exec "$run_board" "$@"
    ;;
test)
    shift
    # shellcheck disable=SC2086 # the names are words
    [ $# -gt 0 ] || set -- $STAGES
    run_stage setup
    for s in "$@"; do run_stage "$s"; done
    ;;
bench)
    shift
    [[ " $* " != *" --waits "* ]] || [ $# -eq 1 ] || refuse bench "--waits takes no other option"
    setup debian-packages
    bench "$@"
    ;;
soak)
    setup
    build
    soak
    ;;
package)
    setup debian-packages packaging/debian-packages
    build
    cpack --config "$BUILD/CPackConfig.cmake" -B "$BUILD/package"
    ;;
help | --help | -h)
    if [ $# -gt 2 ]; then
        refuse help "unexpected argument '$3'"
    elif [ $# -eq 1 ]; then
        usage
    elif [[ " $COMMANDS " == *" $2 "* ]]; then
        command_usage "$2"
    else
        refuse help "no command '$2'"
    fi
    ;;
'')
    cat >&2 <<'EOF'
usage: ./dev.sh COMMAND [OPTIONS]
commands: demo board test bench soak package help; ./dev.sh help lists their options
EOF
    exit 2
    ;;
*)
    echo "$0: unknown command '$1' (./dev.sh help lists the commands)" >&2
    exit 2
    ;;
esac
