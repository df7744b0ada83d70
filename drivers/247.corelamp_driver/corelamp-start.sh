#!/bin/sh
# Loads the corelamp module and creates its node "/dev/corelamp" (character
# device 247:0, owner root), which the module itself does not create.  Safe
# to run again.  For ordinary Linux systems; the board runs the program
# corelamp-start, which needs no shell tools.
#
#   corelamp-start.sh [corelamp.ko]
#
# CORELAMP_MODE sets the node's mode (octal, at most 0777; default 0666:
# any app may drive the LEDs, and one holding the node open keeps every
# other app out); CORELAMP_GROUP, if set, becomes the node's group.  The
# module file and its directory must be root's and writable by nobody
# else.  The node is never changed by path after it was checked: a new one
# is made under a name of this run's own with no access, given its owner,
# group and mode, and linked or renamed into place.  What killed runs left
# under such names is removed first.
set -u

usage="usage: corelamp-start.sh [corelamp.ko]"
case "${1:-}" in
-h | --help)
	cat <<EOF
$usage
Loads the corelamp module (default: corelamp.ko beside this script) and
makes /dev/corelamp, character 247:0, owner root.  CORELAMP_MODE (octal, at
most 0777, default 0666) and CORELAMP_GROUP set its mode and group.  Exit
status 0 when the node is ready, 1 otherwise.
EOF
	exit 0
	;;
-*)
	echo "corelamp-start: unknown option '$1'; $usage" >&2
	exit 2
	;;
esac
[ $# -le 1 ] || { echo "corelamp-start: $usage" >&2; exit 2; }

KO=${1:-$(dirname "$0")/corelamp.ko}
NODE=/dev/corelamp
NEW=/dev/.corelamp-start-node.$$
MAJOR=247
MINOR=0
MODE=${CORELAMP_MODE:-0666}
GROUP=${CORELAMP_GROUP:-0}

fail() {
	rm -f "$NEW"
	echo "corelamp-start: $*" >&2
	exit 1
}

# Octal digits only, at most 0777: set-id and sticky bits mean nothing on
# a node, and anything else would reach chmod as an option or a symbol.
case "$MODE" in
'' | *[!0-7]*) fail "CORELAMP_MODE '$MODE' is not an octal mode" ;;
esac
[ ${#MODE} -le 5 ] || fail "CORELAMP_MODE '$MODE' is not an octal mode"
[ $((0$MODE)) -le 511 ] ||
	fail "CORELAMP_MODE '$MODE' is above 0777: a node takes only the read and write bits"
case "$GROUP" in
'' | -* | *[!A-Za-z0-9_.-]*) fail "CORELAMP_GROUP '$GROUP' is not a group name or number" ;;
esac

# The driver on a character major: block majors are another numbering.
chardev() {
	sed -n "/^Character devices:/,/^\$/ s/^ *$1 //p" /proc/devices
}

# "mode uid gid" of a path as ls -ln shows it, the link itself for a link.
owner_bits() {
	ls -lnd "$1" 2>/dev/null | sed -n 's/^\(..........\)[.+]* *[0-9]* *\([0-9]*\) *\([0-9]*\) .*/\1 \2 \3/p'
}

# Root's and writable by nobody else: whoever could change the file or its
# directory would choose what runs in the kernel.
root_only() {
	set -- "$1" "$2" $(owner_bits "$2")
	[ $# -eq 5 ] || fail "cannot look at $1 $2"
	[ "$4" = 0 ] || fail "$1 $2 belongs to uid $4, not root: refused"
	case "$3" in
	????????w?) fail "$1 $2 is writable by others: refused" ;;
	?????w????) fail "$1 $2 is writable by its group: refused" ;;
	esac
}

[ "$(id -u)" = 0 ] || fail "needs root to load the module and create $NODE"

if grep -q '^corelamp ' /proc/modules; then
	echo "corelamp-start: module already loaded"
else
	[ -f "$KO" ] && [ ! -L "$KO" ] || fail "no module file at $KO"
	root_only "the module's directory" "$(dirname "$KO")"
	root_only "the module file" "$KO"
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

# A run killed between making its node and putting it in place left it
# under its own name: removed, only such names, only of processes that are
# gone, only character devices (rm takes the name, never a link's target).
for old in /dev/.corelamp-start-node.*; do
	pid=${old##*.}
	case "$pid" in '' | 0* | *[!0-9]*) continue ;; esac
	[ ${#pid} -le 9 ] || continue
	[ "$pid" != $$ ] && ! kill -0 "$pid" 2>/dev/null || continue
	[ -c "$old" ] && [ ! -L "$old" ] || continue
	rm -f "$old" &&
		echo "corelamp-start: removed $old, left by a run that was killed"
done

# The new node: made with no access, so that a run killed now leaves
# nothing an app may open; then root's with its group, and only then its
# mode, so that it never grants more than asked.  No link is followed.
make_new() {
	rm -f "$NEW"
	(umask 777 && mknod "$NEW" c $MAJOR $MINOR) || fail "cannot create $NEW"
	chown -h "0:$GROUP" "$NEW" ||
		fail "cannot set owner root and group $GROUP on $NODE"
	# The name is this run's own, in a directory only root may change.
	chmod "$MODE" "$NEW" || fail "cannot set mode $MODE on $NODE"
}

# Keep a node that is already right; never replace something else, never
# follow a symbolic link.  A second run at the same moment may put its node
# there between a look and the link: look again.
want_gid=$GROUP
case "$GROUP" in
*[!0-9]*) want_gid=$(sed -n "s/^$GROUP:[^:]*:\([0-9]*\):.*/\1/p" /etc/group | head -n 1) ;;
esac
tries=0
while :; do
	tries=$((tries + 1))
	[ $tries -le 5 ] || fail "$NODE keeps changing while it is made; is another start-up running?"
	if [ -L "$NODE" ]; then
		fail "$NODE is a symbolic link, not character device $MAJOR:$MINOR; remove it first"
	elif [ -e "$NODE" ]; then
		nums=$(ls -l "$NODE" 2>/dev/null | sed -n 's/^c[^ ]* *[0-9]* *[^ ]* *[^ ]* *\([0-9]*\), *\([0-9]*\) .*/\1:\2/p')
		[ "$nums" = "$MAJOR:$MINOR" ] ||
			fail "$NODE exists but is not character device $MAJOR:$MINOR; remove it first"
		set -- $(owner_bits "$NODE")
		bits=$(ls -lnd "$NODE" | cut -c2-10)
		wantbits=$(for d in $(printf '%03o' $((0$MODE)) | sed 's/./& /g'); do
			case $d in
			0) printf -- '---' ;; 1) printf -- '--x' ;; 2) printf -- '-w-' ;;
			3) printf -- '-wx' ;; 4) printf -- 'r--' ;; 5) printf -- 'r-x' ;;
			6) printf -- 'rw-' ;; 7) printf -- 'rwx' ;;
			esac
		done)
		if [ "$bits" = "$wantbits" ] && [ "${2:-}" = 0 ] && [ "${3:-}" = "$want_gid" ]; then
			break
		fi
		# A new node goes over it, so an earlier owner keeps no access.
		make_new
		mv -f "$NEW" "$NODE" || fail "cannot put a new $NODE in place"
		break
	else
		make_new
		if ln "$NEW" "$NODE" 2>/dev/null; then
			rm -f "$NEW"
			break
		fi
		rm -f "$NEW"
		[ -e "$NODE" ] || [ -L "$NODE" ] || fail "cannot create $NODE"
	fi
done
echo "corelamp-start: $NODE ready (character $MAJOR:$MINOR, mode $MODE)"
