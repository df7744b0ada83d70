#!/bin/sh
# The bridges' C++11 check on small sources whose faults g++, clang or
# both refuse: the check must run both, each with the bridges' warnings as
# errors and -pedantic-errors, and name the one that refused.
#
#   cxx11_test.sh <a bridge source> <the check> [its arguments]...
set -u
bridge=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

# A C++17 attribute, which g++ lets through in C++11 with -pedantic-errors.
cat >"$dir/attribute.cpp" <<'CPP'
#include <unistd.h>
void put(int fd, char c) { [[maybe_unused]] ssize_t n = write(fd, &c, 1); }
CPP
# g++'s -Wall alone knows it; clang takes it.
cat >"$dir/memaccess.cpp" <<'CPP'
#include <string.h>
struct Reading { Reading() : value(1) {} int value; };
void clear(Reading *r) { memset(r, 0, sizeof *r); }
CPP
# An unused variable: -Wall with -Werror, for either.
cat >"$dir/unused.cpp" <<'CPP'
int answer() { int unused = 0; return 42; }
CPP

# refusers: which compilers the check named, as "clang g++ ".
refusers() {
	sed -n 's/^cxx11: \([^ ]*\) refuses .*/\1/p' "$dir/said" | while read -r cxx; do
		case ${cxx##*/} in clang*) echo clang ;; *g++*) echo g++ ;; *) echo "$cxx" ;; esac
	done | sort | tr '\n' ' '
}
while read -r name source refused; do
	"$@" "$source" </dev/null >"$dir/out" 2>"$dir/said"
	status=$?
	said=$(refusers)
	want='' wantstatus=0
	if [ "$refused" != none ]; then
		# shellcheck disable=SC2086 # the compilers are words
		want=$(printf '%s\n' $refused | sort | tr '\n' ' ')
		wantstatus=1
	fi
	if [ "$status" = "$wantstatus" ] && [ "$said" = "$want" ] && [ ! -s "$dir/out" ]; then
		echo "ok   $name"
	else
		echo "FAIL $name: status $status (want $wantstatus), refused by '$said' (want '$want'):"
		cat "$dir/out" "$dir/said"
		failed=$((failed + 1))
	fi
done <<TABLE
a-bridge-as-it-is $bridge none
a-C++17-attribute $dir/attribute.cpp clang
a-memset-of-a-class $dir/memaccess.cpp g++
an-unused-variable $dir/unused.cpp clang g++
TABLE
exit $((failed != 0))
