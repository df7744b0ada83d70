#!/bin/sh
# The module's makefile hands Kbuild only the variables that are set: an
# empty ARCH= would override the kernel tree's own default.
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
exit $((failed != 0))
