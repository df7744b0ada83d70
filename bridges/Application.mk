# Shared by every bridge: ndk-build NDK_PROJECT_PATH=bridges/<library> \
#     NDK_APPLICATION_MK=bridges/Application.mk
# C++11 and the minimal system runtime: what the NDKs that still target
# android-9 (r10e to r15c) compile; the bridges use no C++ library.
APP_ABI := armeabi-v7a
APP_PLATFORM := android-9
APP_STL := system
APP_CPPFLAGS := -std=c++11 -fno-exceptions -fno-rtti -Wall -Wextra -Werror
