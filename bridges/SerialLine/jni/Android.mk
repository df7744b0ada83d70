LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := SerialLine
LOCAL_SRC_FILES := SerialLine.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/../../common
LOCAL_LDFLAGS := -Wl,--version-script=$(LOCAL_PATH)/../../common/exports.map
include $(BUILD_SHARED_LIBRARY)
