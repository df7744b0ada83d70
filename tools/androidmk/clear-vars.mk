# CLEAR_VARS: every module variable empty again, LOCAL_PATH kept; any
# other LOCAL_ variable goes too, so that only the next module's count.
$(foreach v,$(filter-out LOCAL_PATH,$(filter LOCAL_%,$(.VARIABLES))),$(eval undefine $(v)))
$(foreach v,$(NDK_LOCAL_VARS),$(eval $(v) :=))
