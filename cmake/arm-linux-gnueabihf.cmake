# Cross build for the board (ARMv7, hard float) with Debian's cross
# compilers; test binaries run under qemu-arm, which CTest and
# gtest_discover_tests pick up as the cross-compiling emulator.
#   cmake -S . -B build-arm -DBOARD_JAVA=OFF \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# brings the armhf Android log itself (needs python3 and the network).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(BOARD_TRIPLE arm-linux-gnueabihf)
find_program(CMAKE_C_COMPILER ${BOARD_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${BOARD_TRIPLE}-g++ REQUIRED)
# The exports check reads the ARM libraries with the ARM binutils.
find_program(CMAKE_NM ${BOARD_TRIPLE}-nm REQUIRED)

# Debian's cross libraries are not under a compiler sysroot but in a
# directory of their own; ask the compiler where its libc is and hand
# that tree to qemu-arm as the guest's root for the dynamic loader.
if(NOT BOARD_GUEST_ROOT)
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} -print-file-name=libc.so.6
    OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
  if(rc OR NOT IS_ABSOLUTE "${libc}")
    message(FATAL_ERROR "${CMAKE_C_COMPILER} does not know its libc.so.6")
  endif()
  get_filename_component(libc "${libc}" REALPATH)
  get_filename_component(libdir "${libc}" DIRECTORY)
  get_filename_component(root "${libdir}" DIRECTORY)
  set(BOARD_GUEST_ROOT "${root}" CACHE PATH "Guest root for qemu-arm -L")
endif()

# qemu-arm gives a 32-bit guest the whole 4 GiB below its vector page
# (0xffff0000), so the GPIO block at 0xF4500000 maps without -R.
# The guest's loader reads the host's /etc/ld.so.cache when its root has
# none; on a machine with multiarch armhf packages that cache lists a libc
# other than the loader's own, so the search path pins the runtime to the
# one the programs were linked against.
find_program(BOARD_QEMU qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BOARD_QEMU} -L ${BOARD_GUEST_ROOT}
  -E LD_LIBRARY_PATH=${BOARD_GUEST_ROOT}/lib)

# Programs (javac, the emulator) come from the host.  Libraries and
# headers come from the cross tree, then from BOARD_TARGET_LIBS: Debian's
# armhf packages unpacked apart from the machine's own (the Android log
# library; see tools/foreign_apt.py).  Not given, they are fetched into the
# build tree; the script does nothing once they are there.
set(BOARD_TARGET_LIBS "" CACHE PATH "Unpacked armhf packages")
set(BOARD_ARMHF_PACKAGES android-liblog android-liblog-dev)
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
set(fetched "${CMAKE_BINARY_DIR}/armhf")
if(NOT in_try_compile AND
    (NOT BOARD_TARGET_LIBS OR BOARD_TARGET_LIBS STREQUAL "${fetched}/root"))
  find_program(BOARD_PYTHON python3 REQUIRED)
  execute_process(
    COMMAND ${BOARD_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../tools/foreign_apt.py
      ${fetched} ${BOARD_ARMHF_PACKAGES}
    OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "Could not fetch ${BOARD_ARMHF_PACKAGES}; "
      "give -DBOARD_TARGET_LIBS=<unpacked armhf packages> instead")
  endif()
  set(BOARD_TARGET_LIBS "${libs}" CACHE PATH "Unpacked armhf packages" FORCE)
endif()
set(CMAKE_FIND_ROOT_PATH ${BOARD_GUEST_ROOT} ${BOARD_TARGET_LIBS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
