# Stand-ins for the ndk-build macros, just enough to build each module of
# one Android.mk for ARMv7 from what that file names, with Debian's cross
# compiler.  Anything the stand-ins do not know stops the build instead of
# being skipped silently.
#
#   make -f ndk.mk ANDROID_MK=<jni>/Android.mk APPLICATION_MK=<file> \
#       OUT=<dir> NDK_CC=<compiler> NDK_SYSROOT_INCLUDES="<dirs>" \
#       NDK_SYSROOT_LIBS="<dirs>"
#
# The sysroot stand-in is what the NDK's platform headers and libraries
# give: jni.h, android/log.h and liblog.

NDK_STUB := $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))

# What a module may set; CLEAR_VARS empties them.
NDK_LOCAL_VARS := LOCAL_MODULE LOCAL_SRC_FILES LOCAL_C_INCLUDES \
    LOCAL_CFLAGS LOCAL_CPPFLAGS LOCAL_LDFLAGS LOCAL_LDLIBS

my-dir = $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))
CLEAR_VARS := $(NDK_STUB)/clear-vars.mk
BUILD_SHARED_LIBRARY := $(NDK_STUB)/build-shared-library.mk

# ndk-build's own flags for a shared library: position independent,
# Android's define, every symbol resolved at link time, the unwinder
# linked in (Android has no shared libgcc).
NDK_TARGET_CFLAGS := -fpic -DANDROID -ffunction-sections -funwind-tables
NDK_TARGET_LDFLAGS = -shared -static-libgcc -Wl,-soname,lib$1.so -Wl,--no-undefined \
    -Wl,-z,noexecstack

APP_ABI :=
APP_PLATFORM :=
APP_STL :=
APP_CFLAGS :=
APP_CPPFLAGS :=
include $(APPLICATION_MK)
ifneq ($(APP_ABI),armeabi-v7a)
$(error $(APPLICATION_MK): APP_ABI is "$(APP_ABI)"; these stand-ins build armeabi-v7a only)
endif
# No C++ library: no C++ headers, nothing of libstdc++ linked.  The
# minimal system runtime adds only new/delete and a few headers the
# bridges do not use, so it is stood in for the same way (stricter).
ifneq ($(filter $(APP_STL),none system),)
NDK_STL_CPPFLAGS := -nostdinc++
else
$(error $(APPLICATION_MK): APP_STL "$(APP_STL)" is not stood in for)
endif

NDK_MODULES :=
include $(CLEAR_VARS)
include $(ANDROID_MK)
ifeq ($(NDK_MODULES),)
$(error $(ANDROID_MK) builds no module)
endif

all: $(foreach m,$(NDK_MODULES),$(OUT)/lib$(m).so)
.PHONY: all
.DEFAULT_GOAL := all
.DELETE_ON_ERROR:
