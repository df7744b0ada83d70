#!/bin/sh
# The start-up script's node handling and refusals on the host, as root in
# a private mount namespace: a tmpfs on /dev, and one on /proc holding
# only the two files the script reads, modules and devices, of the test's
# own (the module "loaded" or not, 247 "CORE LAMP"); an insmod of the
# test's own only says it ran, so no kernel is touched.
#
#   startscript_test.sh <corelamp-start.sh>
# (The VM runs it under busybox's shell, whose own insmod would win here.)
set -u
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shell=sh
if [ "$(id -u)" != 0 ]; then
	echo "SKIP: needs root for a private /dev"
	exit 0
fi
if [ -z "${STARTSCRIPT_INSIDE:-}" ]; then
	exec env STARTSCRIPT_INSIDE=1 unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d /tmp/startscript.XXXXXX)
trap 'rm -rf "$work"' EXIT
mount -t tmpfs -o mode=0755 tmpfs /dev
mknod /dev/null c 1 3
chmod 666 /dev/null
mount -t tmpfs -o mode=0755 tmpfs /proc
printf 'Character devices:\n  1 mem\n247 CORE LAMP\n\nBlock devices:\n  7 loop\n' >/proc/devices
mkdir -m 755 "$work/bin" "$work/mod"
printf '#!/bin/sh\necho "insmod $*" >>%s/insmod.log\n' "$work" >"$work/bin/insmod"
chmod 755 "$work/bin/insmod"
printf 'not a module' >"$work/mod/corelamp.ko"
chmod 644 "$work/mod/corelamp.ko"
chmod 755 "$work"
export PATH="$work/bin:$PATH"

failed=0
out=
status=
start() {
	out=$(env "$@" $shell "$script" "$work/mod/corelamp.ko" 2>&1)
	status=$?
}
check() {
	name=$1 want_status=$2 want_text=$3
	if [ "$status" = "$want_status" ] && case "$out" in *"$want_text"*) true ;; *) false ;; esac; then
		echo "ok   $name"
	else
		echo "FAIL $name: status $status (want $want_status), said: $out"
		failed=$((failed + 1))
	fi
}
expect() {
	name=$1
	shift
	if "$@"; then
		echo "ok   $name"
	else
		echo "FAIL $name"
		failed=$((failed + 1))
	fi
}
# "mode major:minor (hex) uid gid inode" of the node, or nothing.
node() { stat -c '%A %t:%T %u %g %i' /dev/corelamp 2>/dev/null || echo - - - - -; }
none_left() { [ -z "$(ls -A /dev | grep corelamp-start)" ]; }

echo "corelamp 16384 0 - Live 0x0" >/proc/modules

out=$($shell "$script" --help 2>&1); status=$?
check "help" 0 "usage: corelamp-start.sh [corelamp.ko]"
out=$($shell "$script" --bogus 2>&1); status=$?
check "unknown option named" 2 "unknown option '--bogus'"

# Nothing but octal digits up to 0777 reaches the node.
for mode in 'u+s,o+w' '--reference=/etc/shadow' 'rw-rw-rw-' '0x1ff'; do
	start CORELAMP_MODE="$mode"
	check "mode '$mode' refused" 1 "CORELAMP_MODE '$mode' is not an octal mode"
	expect "no node for mode '$mode'" [ ! -e /dev/corelamp ]
done
for mode in 4755 1666 2660 7777; do
	start CORELAMP_MODE=$mode
	check "mode $mode refused" 1 "CORELAMP_MODE '$mode' is above 0777"
	expect "no node for mode $mode" [ ! -e /dev/corelamp ]
done
start CORELAMP_GROUP=--reference=/etc/shadow
check "group option refused" 1 "is not a group name or number"

start
check "node made" 0 "/dev/corelamp ready (character 247:0, mode 0666)"
set -- $(node)
expect "node is character 247:0, 0666, root's" [ "$1 $2 $3 $4" = "crw-rw-rw- f7:0 0 0" ]
first=$5
expect "no node of its own left" none_left
start
check "right node kept" 0 "ready"
set -- $(node)
expect "right node is the same inode" [ "$5" = "$first" ]

chown 1000:1000 /dev/corelamp
start CORELAMP_MODE=0660 CORELAMP_GROUP=77
check "mode and group asked" 0 "ready"
set -- $(node)
expect "an earlier owner's node replaced by root's, 0660, group 77" \
	[ "$1 $2 $3 $4" = "crw-rw---- f7:0 0 77" -a "$5" != "$first" ]
expect "no node of its own left" none_left

rm /dev/corelamp
mknod /dev/lamp-real c 247 0
chmod 600 /dev/lamp-real
ln -s lamp-real /dev/corelamp
start
check "link refused" 1 "/dev/corelamp is a symbolic link"
expect "link and its target kept" [ -L /dev/corelamp -a "$(stat -c %a /dev/lamp-real)" = 600 ]
rm /dev/corelamp /dev/lamp-real

# Two runs at the same moment, the node missing each time.
round=0
while [ $round -lt 20 ]; do
	rm -f /dev/corelamp
	$shell "$script" "$work/mod/corelamp.ko" >/dev/null 2>&1 &
	a=$!
	$shell "$script" "$work/mod/corelamp.ko" >/dev/null 2>&1 &
	b=$!
	wait $a; sa=$?
	wait $b; sb=$?
	if [ $sa != 0 ] || [ $sb != 0 ]; then
		break
	fi
	round=$((round + 1))
done
expect "two runs at once both succeed, 20 rounds (stopped at $round)" [ $round = 20 ]
expect "no node of its own left after the races" none_left

# What earlier runs left: of a process that is gone, a node 247:0 at 0666
# (to go); under such names also a link to a node and a file, a node of a
# process that lives (this one) and a name that is no process's (to stay).
gone_pid() { sh -c 'exit 0' & wait $!; echo $!; }
rm -f /dev/corelamp
gone=/dev/.corelamp-start-node.$(gone_pid)
link=/dev/.corelamp-start-node.$(gone_pid)
file=/dev/.corelamp-start-node.$(gone_pid)
live=/dev/.corelamp-start-node.$$
(umask 0 && mknod "$gone" c 247 0)
mknod /dev/lamp-real c 247 0
chmod 600 /dev/lamp-real
ln -s lamp-real "$link"
: >"$file"
mknod "$live" c 247 0
mknod /dev/.corelamp-start-node.12x c 247 0
only_gone_removed() {
	[ ! -e "$gone" ] && [ -L "$link" ] && [ -f "$file" ] && [ -c "$live" ] &&
		[ -c /dev/.corelamp-start-node.12x ] &&
		[ "$(stat -c %a /dev/lamp-real)" = 600 ]
}
start
check "a killed run's node removed" 0 "removed $gone, left by a run that was killed"
expect "only the node of a process that is gone removed" only_gone_removed
rm -f "$link" "$file" "$live" /dev/.corelamp-start-node.12x /dev/lamp-real

# Runs killed on their way (a stand-in tool kills the script where it
# would run): just after making the node (at chown), and just before
# putting it in place (at ln).  Neither leaves a node granting more than
# asked (0640); the next run, asking 0660 and group 77, takes them away.
for tool in chown ln; do
	mkdir -m 755 "$work/kill-$tool"
	printf '#!/bin/sh\nkill -9 $PPID\n' >"$work/kill-$tool/$tool"
	chmod 755 "$work/kill-$tool/$tool"
done
rm -f /dev/corelamp
for tool in chown ln; do
	# (The shell's own word on the kill is not the test's.)
	{ out=$(env PATH="$work/kill-$tool:$PATH" CORELAMP_MODE=0640 $shell "$script" \
		"$work/mod/corelamp.ko" 2>&1); status=$?; } 2>/dev/null
	left=$(ls -d /dev/.corelamp-start-node.* 2>/dev/null)
	expect "killed at $tool (status $status), its node is left" [ $status = 137 -a -c "$left" ]
	bits=$(stat -c %a "$left" 2>/dev/null || echo 7777)
	most=0640
	[ $tool = ln ] || most=0
	expect "killed at $tool, its node grants at most mode $most (has $bits)" \
		[ $((0$bits & ~$most)) = 0 ]
done
start CORELAMP_MODE=0660 CORELAMP_GROUP=77
check "the run after the killed ones" 0 "ready"
set -- $(node)
expect "the run after the killed ones: node 0660, group 77" [ "$1 $4" = "crw-rw---- 77" ]
expect "no killed run's node left" none_left

# The module file, when it is to be loaded: root's, writable by nobody else.
: >/proc/modules
chmod 664 "$work/mod/corelamp.ko"
start
check "group-writable module refused" 1 "the module file $work/mod/corelamp.ko is writable by its group: refused"
chmod 644 "$work/mod/corelamp.ko"
chown 1000 "$work/mod/corelamp.ko"
start
check "module not root's refused" 1 "belongs to uid 1000, not root: refused"
chown 0 "$work/mod/corelamp.ko"
chmod 777 "$work/mod"
start
check "module in an open directory refused" 1 "the module's directory $work/mod is writable by others: refused"
chmod 755 "$work/mod"
expect "insmod never ran for a refused module" [ ! -e "$work/insmod.log" ]
start
check "a module only root may change is loaded" 0 "module loaded"
expect "insmod ran once" [ "$(cat "$work/insmod.log")" = "insmod $work/mod/corelamp.ko" ]

exit $((failed != 0))
