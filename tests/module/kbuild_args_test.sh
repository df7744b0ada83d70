#!/bin/sh
# The module's makefile hands Kbuild only the variables that are set: an
# empty ARCH= would override the kernel tree's own default.  Read by
# Kbuild for a kernel that is not ARM, it warns unless the stand-in port
# is asked for; the start-up program is built again when CROSS_COMPILE
# changes.
#
#   kbuild_args_test.sh <module dir>
set -u
dir=$1
stub=$(cd "$(dirname "$0")/kbuild-stub" && pwd)
failed=0

check() {
	want=$1
	shift
	got=$(env -u ARCH -u CROSS_COMPILE -u CORELAMP_STANDIN_PORT \
		make -s --no-print-directory -C "$dir" KDIR="$stub" "$@")
	if [ "$got" = "$want" ]; then
		echo "ok   make $*"
	else
		echo "FAIL make $*: Kbuild got '$got', want '$want'"
		failed=$((failed + 1))
	fi
}

check "ARCH=kernel-default CROSS_COMPILE= STANDIN="
check "ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- STANDIN=y" \
	ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- CORELAMP_STANDIN_PORT=y
check "ARCH=kernel-default CROSS_COMPILE=arm-linux-gnueabihf- STANDIN=" \
	CROSS_COMPILE=arm-linux-gnueabihf-
# Kbuild reads the makefile with the kernel's configuration.
warned() {
	make -s --no-print-directory -C "$dir" -f Makefile KERNELRELEASE=test "$@" 2>&1 |
		grep -q 'build with CORELAMP_STANDIN_PORT=y'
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
expect "a kernel that is not ARM warns of the fixed mapping" warned
expect "with the stand-in port it does not" eval '! warned CORELAMP_STANDIN_PORT=y'
expect "an ARM kernel does not" eval '! warned CONFIG_ARM=y'

# The start-up program, in a copy of the directory.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp "$dir/Makefile" "$dir/corelamp-start.c" "$copy"
machine() {
	make -s --no-print-directory -C "$copy" corelamp-start "$@" >/dev/null &&
		readelf -h "$copy/corelamp-start" | sed -n 's/^ *Machine: *//p'
}
host=$(machine)
expect "corelamp-start for the host ($host)" [ -n "$host" ]
if command -v arm-linux-gnueabihf-gcc >/dev/null; then
	expect "CROSS_COMPILE changed: built again for ARM" \
		[ "$(machine CROSS_COMPILE=arm-linux-gnueabihf-)" = ARM ]
	expect "and back for the host" [ "$(machine)" = "$host" ]
fi
exit $((failed != 0))
