#!/bin/sh
# Loads the corelamp module and creates its node "/dev/corelamp" (character
# device 247:0), which the module itself does not create.  Safe to run again.
# For ordinary Linux systems; the board runs the program corelamp-start,
# which needs no shell tools.
#
#   corelamp-start.sh [corelamp.ko]
#
# CORELAMP_MODE sets the node's mode (default 0666: any app may drive the
# LEDs); CORELAMP_GROUP, if set, becomes the node's group.
set -u

KO=${1:-$(dirname "$0")/corelamp.ko}
NODE=/dev/corelamp
MAJOR=247
MINOR=0
MODE=${CORELAMP_MODE:-0666}

fail() {
	echo "corelamp-start: $*" >&2
	exit 1
}

# The driver on a character major: block majors are another numbering.
chardev() {
	sed -n "/^Character devices:/,/^\$/ s/^ *$1 //p" /proc/devices
}

[ "$(id -u)" = 0 ] || fail "needs root to load the module and create $NODE"

if grep -q '^corelamp ' /proc/modules; then
	echo "corelamp-start: module already loaded"
else
	[ -r "$KO" ] || fail "no module file at $KO"
	out=$(insmod "$KO" 2>&1) || {
		holder=$(chardev $MAJOR | head -n 1)
		[ -n "$holder" ] &&
			fail "insmod failed: major $MAJOR already belongs to '$holder'"
		fail "insmod $KO failed: $out (see dmesg)"
	}
	echo "corelamp-start: module loaded"
fi

[ "$(chardev $MAJOR)" = "CORE LAMP" ] ||
	fail "major $MAJOR is not registered as 'CORE LAMP' (see /proc/devices)"

# Keep a node that is already right; never replace something else, never
# follow a symbolic link (chmod would change its target).
if [ -L "$NODE" ]; then
	fail "$NODE is a symbolic link, not character device $MAJOR:$MINOR; remove it first"
elif [ -e "$NODE" ]; then
	nums=$(ls -l "$NODE" 2>/dev/null | sed -n 's/^c[^ ]* *[0-9]* *[^ ]* *[^ ]* *\([0-9]*\), *\([0-9]*\) .*/\1:\2/p')
	[ "$nums" = "$MAJOR:$MINOR" ] ||
		fail "$NODE exists but is not character device $MAJOR:$MINOR; remove it first"
else
	mknod "$NODE" c $MAJOR $MINOR || fail "cannot create $NODE"
fi
chmod "$MODE" "$NODE" || fail "cannot set mode $MODE on $NODE"
if [ -n "${CORELAMP_GROUP:-}" ]; then
	chgrp "$CORELAMP_GROUP" "$NODE" || fail "cannot set group $CORELAMP_GROUP on $NODE"
fi
echo "corelamp-start: $NODE ready (character $MAJOR:$MINOR, mode $MODE)"
