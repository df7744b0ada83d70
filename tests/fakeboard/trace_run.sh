#!/bin/sh
# run-board --trace=FILE: a shell's write to the LEDs, decoded in FILE as
# the board's trace line; --trace alone prints the lines on standard error.
set -eu
board=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$board" --port 0 --trace="$dir/trace" -- sh -c 'printf "\017" >/dev/corelamp' >/dev/null
grep -q '/dev/corelamp write([0-9]*, \[0f\], 1) = 1 pins 4 5 6 7 lit$' "$dir/trace" ||
    { echo "no LED write in the trace:"; cat "$dir/trace"; exit 1; }
"$board" --port 0 --trace -- sh -c 'printf "\001" >/dev/buzzer' 2>"$dir/err" >/dev/null
grep -q '^ *[0-9.]* [0-9]*/[0-9]* /dev/buzzer open(O_WRONLY|O_CREAT|O_TRUNC) = [0-9]*$' "$dir/err" ||
    { echo "no buzzer open on standard error:"; cat "$dir/err"; exit 1; }
