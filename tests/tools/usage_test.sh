#!/bin/sh
# The commands a newcomer types first, given nothing, something unknown or
# --help: one clear line (or the help) and an exit status, never a shell's
# own error or a hang.
#
#   usage_test.sh <repository>
set -u
repo=$1
failed=0

# try NAME STATUS TEXT COMMAND...: the status, TEXT in the output, and no
# line of a shell's own complaint ("line 12: ...", "unbound variable").
try() {
	name=$1 want=$2 text=$3
	shift 3
	out=$(timeout 20 "$@" 2>&1)
	status=$?
	case "$out" in
	*"$text"*) found=1 ;;
	*) found=0 ;;
	esac
	if [ $status = "$want" ] && [ $found = 1 ] &&
		! printf '%s\n' "$out" | grep -Eq 'line [0-9]+:|unbound variable|Traceback'; then
		echo "ok   $name"
	else
		echo "FAIL $name: status $status (want $want), said: $(printf '%s\n' "$out" | head -n 8)"
		failed=$((failed + 1))
	fi
}

# dev.sh's answers, each before it installs or builds anything: every
# build directory it could make lies in a scratch directory that must stay
# empty.  LINES is how many lines it may say (0: any number).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export BUILD="$scratch/build"
while IFS='|' read -r want lines text args; do
	# shellcheck disable=SC2086 # the arguments are words
	try "dev.sh ${args:-without a command}" "$want" "$text" "$repo/dev.sh" $args
	if [ "$lines" != 0 ] && [ "$(printf '%s\n' "$out" | wc -l)" -gt "$lines" ]; then
		echo "FAIL dev.sh $args: more than $lines lines"
		failed=$((failed + 1))
	fi
done <<TABLE
2|2|usage: ./dev.sh COMMAND [OPTIONS]|
2|1|unknown command 'frob'|frob
0|0|usage: ./dev.sh COMMAND|help
0|0|usage: ./dev.sh COMMAND|--help
0|0|usage: ./dev.sh demo [--plain] [--loop]|help demo
2|1|help: no command 'frob'|help frob
2|1|demo: unknown option '--bogus'; usage: $repo/dev.sh demo|demo --plain --bogus
2|1|board: unknown option '--bogus'; usage: $repo/dev.sh board|board --stay --bogus -- true
2|1|board: no command to run on the board|board --stay
2|1|board: --port takes a value|board --port
2|1|board: --scenario takes a value|board --scenario
2|1|board: --record takes a value|board --record
0|0|usage: ./dev.sh test [STAGE...]|help test
2|1|test: no stage 'frob'; usage: $repo/dev.sh test [STAGE...]|test frob
2|1|test: no stage 'frob'|test native frob
2|1|bench: --only takes a value|bench --only
2|1|bench: unknown option '--markdown'|bench --markdown out.md
TABLE
# Every command: an unknown option named in one line; --help its own
# options, which the whole help lists too.
help=$("$repo/dev.sh" help)
while read -r cmd options; do
	try "dev.sh $cmd --bogus" 2 "$cmd: unknown option '--bogus'; usage: $repo/dev.sh $cmd" "$repo/dev.sh" "$cmd" --bogus
	[ "$(printf '%s\n' "$out" | wc -l)" = 1 ] ||
		{ echo "FAIL dev.sh $cmd --bogus: more than a line"; failed=$((failed + 1)); }
	try "dev.sh $cmd --help" 0 "usage: ./dev.sh $cmd" "$repo/dev.sh" "$cmd" --help
	for option in $options; do
		case "$out" in
		*" $option"*) ;;
		*) echo "FAIL dev.sh $cmd --help lists $option"; failed=$((failed + 1)) ;;
		esac
		case "$help" in
		*" $option"*) ;;
		*) echo "FAIL dev.sh help lists $option"; failed=$((failed + 1)) ;;
		esac
	done
done <<TABLE
demo --plain --loop
board --port --stay --trace --scenario --junit --record
test
bench --only --no-jvm
soak
package
TABLE
# Each stage the help lists is taken: the option after it is what is
# refused, before the stage runs.
stages=$("$repo/dev.sh" help test | sed -n 's/^      \([a-z][a-z0-9_-]*\)   *[a-z].*/\1/p')
[ "$(printf '%s\n' "$stages" | wc -l)" -gt 5 ] ||
	{ echo "FAIL dev.sh help test lists no stages: $stages"; failed=$((failed + 1)); }
for stage in $stages; do
	try "dev.sh test $stage" 2 "test: unknown option '--bogus'" "$repo/dev.sh" test "$stage" --bogus
done
# The docs' table of the stages' times names the same stages in order.
documented=$(sed -n 's/^| \([a-z][a-z0-9_-]*\) | [0-9].*/\1/p' "$repo/docs/testing.md" | grep -vx total)
# shellcheck disable=SC2086 # compared as words
if [ "$(echo $documented)" = "$(echo $stages)" ]; then
	echo "ok   docs/testing.md's table of stage times"
else
	echo "FAIL docs/testing.md's table of stage times names $(echo $documented), the help $(echo $stages)"
	failed=$((failed + 1))
fi
if [ -n "$(ls -A "$scratch")" ]; then
	echo "FAIL dev.sh built something: $(ls -A "$scratch")"
	failed=$((failed + 1))
fi
if printf '%s\n' "$help" | awk 'length > 80 { bad = 1 } END { exit !bad }'; then
	echo "FAIL dev.sh help wider than 80 columns"
	failed=$((failed + 1))
fi

check=$repo/tools/androidmk/check
try "androidmk check without a build" 2 "usage: $check <cmake ARMv7 build dir>" "$check"
try "androidmk check on a missing directory" 2 "androidmk: no directory /nonexistent-build; build the ARMv7 one first" \
	"$check" /nonexistent-build
try "androidmk check on a directory that is no build" 2 "holds no CMake build" "$check" "$repo/tools"
try "androidmk check --help" 0 "usage: $check" "$check" --help

try "corelamp-start.sh --help" 0 "usage: corelamp-start.sh [corelamp.ko]" \
	sh "$repo/drivers/247.corelamp_driver/corelamp-start.sh" --help
try "corelamp-start.sh names an unknown option" 2 "unknown option '--frob'" \
	sh "$repo/drivers/247.corelamp_driver/corelamp-start.sh" --frob
exit $((failed != 0))
