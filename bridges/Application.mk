# Shared by every bridge: ndk-build NDK_PROJECT_PATH=bridges/<library> \
#     NDK_APPLICATION_MK=bridges/Application.mk
APP_ABI := armeabi-v7a
APP_PLATFORM := android-9
APP_STL := none
APP_CPPFLAGS := -std=c++17 -fno-exceptions -fno-rtti -Wall -Wextra -Werror
