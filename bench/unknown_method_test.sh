#!/bin/sh
# board_bench --only with a name that matches no method: one line naming
# it, then every method's name; status 2; the last table left as it was.
# Arguments: the benchmark, a scratch directory.
set -u
bench=$1 dir=$2
mkdir -p "$dir"
echo "the last table" >"$dir/bench.md"
"$bench" --only corelamp.NoSuchMethod --markdown "$dir/bench.md" >"$dir/out" 2>"$dir/err"
status=$?
fail() { echo "FAIL: $*"; cat "$dir/err"; exit 1; }
[ "$status" -eq 2 ] || fail "status $status, not 2"
[ "$(cat "$dir/bench.md")" = "the last table" ] || fail "the last table was overwritten"
[ ! -s "$dir/out" ] || fail "something on standard output"
[ "$(head -n 1 "$dir/err")" = "board_bench: no method is named corelamp.NoSuchMethod; the methods are:" ] ||
    fail "the first line"
for m in corelamp.LEDControl SerialLine.read magsense.MagsenseCal; do
    grep -qx "  $m" "$dir/err" || fail "$m is not listed"
done
echo ok
