LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := charpanel
LOCAL_SRC_FILES := charpanel.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/../../common
LOCAL_LDFLAGS := -Wl,--version-script=$(LOCAL_PATH)/exports.map
include $(BUILD_SHARED_LIBRARY)
