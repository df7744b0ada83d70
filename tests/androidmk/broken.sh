#!/usr/bin/env bash
# The Android.mk check on broken copies of one bridge: each fault a board
# build would hit must fail the check, with a message naming it.
#
#   tests/androidmk/broken.sh <cmake ARMv7 build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | sed script on digitrow's Android.mk | what the check must say
cases=(
    "wrong source name|s/digitrow.cpp/digit_row.cpp/|No rule to make target"
    "no -llog|/LOCAL_LDLIBS/d|undefined reference to \`__android_log_print'"
    "another library's source|s#:= digitrow.cpp#:= ../../buzzer/jni/buzzer.cpp#|libdigitrow.so exports differ"
    "a macro not stood in for|s/BUILD_SHARED_LIBRARY/BUILD_STATIC_LIBRARY/|undefined variable 'BUILD_STATIC_LIBRARY'"
    "a variable not stood in for|/LOCAL_MODULE/a LOCAL_ARM_MODE := arm|LOCAL_ARM_MODE not stood in for"
    "another module name|s/LOCAL_MODULE := digitrow/LOCAL_MODULE := digits/|builds libdigits.so, which the CMake build does not"
    "no module|/include \$(BUILD_SHARED_LIBRARY)/d|builds no module"
    "no Android.mk|-|has no Android.mk"
)
failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r name script want <<<"$c"
    rm -rf "$work/bridges"
    mkdir -p "$work/bridges"
    cp -r bridges/Application.mk bridges/common bridges/digitrow bridges/buzzer "$work/bridges/"
    mk=$work/bridges/digitrow/jni/Android.mk
    if [ "$name" = "no Android.mk" ]; then
        rm "$mk"
    else
        sed -i "$script" "$mk"
    fi
    if out=$(tools/androidmk/check "$build" "$work/bridges" 2>&1); then
        echo "androidmk check passed a broken copy ($name)"; failed=1
    elif ! grep -qF -- "$want" <<<"$out"; then
        echo "androidmk check on a broken copy ($name) did not say \"$want\":"
        echo "$out"; failed=1
    fi
done
[ $failed -eq 0 ] && echo "androidmk: all ${#cases[@]} broken copies refused"
exit $failed
