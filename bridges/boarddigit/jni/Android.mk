LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := boarddigit
LOCAL_SRC_FILES := boarddigit.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/../../common
LOCAL_LDFLAGS := -Wl,--version-script=$(LOCAL_PATH)/../../common/exports.map
LOCAL_LDLIBS := -llog
include $(BUILD_SHARED_LIBRARY)
