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
		echo "FAIL $name: status $status (want $want), said: $out"
		failed=$((failed + 1))
	fi
}

try "dev.sh without a command" 2 "usage: ./dev.sh COMMAND" "$repo/dev.sh"
try "dev.sh names an unknown command" 2 "unknown command 'frob'" "$repo/dev.sh" frob
for h in help --help; do
	try "dev.sh $h" 0 "usage: ./dev.sh COMMAND" "$repo/dev.sh" $h
done
help=$("$repo/dev.sh" help)
for word in demo board test bench soak --port --stay --plain --loop --only --no-jvm --trace; do
	case "$help" in
	*" $word"*) ;;
	*) echo "FAIL dev.sh help lists $word"; failed=$((failed + 1)) ;;
	esac
done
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
