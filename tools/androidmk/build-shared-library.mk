# BUILD_SHARED_LIBRARY: lib$(LOCAL_MODULE).so from the module's variables,
# C sources with the C compiler, .cpp sources as C++ (ndk-build's default
# extension); linked by the C driver, so no C++ library comes along.

ndk_unknown := $(filter-out LOCAL_PATH $(NDK_LOCAL_VARS),$(filter LOCAL_%,$(.VARIABLES)))
ifneq ($(ndk_unknown),)
$(error $(ANDROID_MK): $(ndk_unknown) not stood in for)
endif
ifeq ($(strip $(LOCAL_MODULE)),)
$(error $(ANDROID_MK): a module without LOCAL_MODULE)
endif
ifeq ($(strip $(LOCAL_SRC_FILES)),)
$(error $(ANDROID_MK): $(LOCAL_MODULE) has no LOCAL_SRC_FILES)
endif
ndk_bad := $(filter-out %.c %.cpp,$(LOCAL_SRC_FILES))
ifneq ($(ndk_bad),)
$(error $(ANDROID_MK): $(ndk_bad): neither .c nor .cpp)
endif

# $1 module, $2 source as named in LOCAL_SRC_FILES
define ndk-object
$(OUT)/obj/$1/$2.o: $(LOCAL_PATH)/$2
	@mkdir -p $$(@D)
	$(NDK_CC) $(if $(filter %.cpp,$2),-x c++ $(NDK_STL_CPPFLAGS) $(APP_CPPFLAGS) $(LOCAL_CPPFLAGS),-x c) \
	    $(APP_CFLAGS) $(LOCAL_CFLAGS) $(NDK_TARGET_CFLAGS) \
	    $(addprefix -I,$(LOCAL_C_INCLUDES)) $(addprefix -isystem ,$(NDK_SYSROOT_INCLUDES)) \
	    -c $$< -o $$@
endef

# $1 module
define ndk-link
$(OUT)/lib$1.so: $(foreach s,$(LOCAL_SRC_FILES),$(OUT)/obj/$1/$s.o)
	$(NDK_CC) $(call NDK_TARGET_LDFLAGS,$1) $(LOCAL_LDFLAGS) -o $$@ $$^ \
	    $(addprefix -L,$(NDK_SYSROOT_LIBS)) $(LOCAL_LDLIBS)
endef

$(foreach s,$(LOCAL_SRC_FILES),$(eval $(call ndk-object,$(LOCAL_MODULE),$s)))
$(eval $(call ndk-link,$(LOCAL_MODULE)))
NDK_MODULES += $(LOCAL_MODULE)
