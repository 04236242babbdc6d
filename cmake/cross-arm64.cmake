# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain
# (g++-aarch64-linux-gnu, which brings the target's C library under /usr/aarch64-linux-gnu).
# The target's other libraries come from OMBRIX_TARGET_LIBS: a directory holding the
# unpacked arm64 -dev packages (scripts/release-sysroot.sh), so the machine's own amd64
# development packages stay as they are. Programs the build runs (the built-in catalog
# generator) run under qemu-aarch64-static.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross-arm64.cmake -DOMBRIX_TARGET_LIBS=<dir> ...

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Toolchain files are read again for every try_compile, where cache entries are not seen.
if(NOT OMBRIX_TARGET_LIBS AND DEFINED ENV{OMBRIX_TARGET_LIBS})
  set(OMBRIX_TARGET_LIBS "$ENV{OMBRIX_TARGET_LIBS}")
endif()
if(NOT OMBRIX_TARGET_LIBS)
  set(OMBRIX_TARGET_LIBS "${CMAKE_CURRENT_LIST_DIR}/../build-release/arm64-sysroot")
endif()
get_filename_component(OMBRIX_TARGET_LIBS "${OMBRIX_TARGET_LIBS}" ABSOLUTE)
set(OMBRIX_TARGET_LIBS "${OMBRIX_TARGET_LIBS}" CACHE PATH "Unpacked arm64 -dev packages (scripts/release-sysroot.sh)")
set(ENV{OMBRIX_TARGET_LIBS} "${OMBRIX_TARGET_LIBS}")
if(NOT EXISTS "${OMBRIX_TARGET_LIBS}/usr/include")
  message(FATAL_ERROR "no arm64 libraries at ${OMBRIX_TARGET_LIBS} (scripts/release-sysroot.sh makes them)")
endif()

set(CMAKE_FIND_ROOT_PATH "${OMBRIX_TARGET_LIBS}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler keeps its own C library; the unpacked packages add their headers and
# archives after it.
set(_ombrix_inc "-isystem ${OMBRIX_TARGET_LIBS}/usr/include/aarch64-linux-gnu -isystem ${OMBRIX_TARGET_LIBS}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_ombrix_inc}")
set(CMAKE_CXX_FLAGS_INIT "${_ombrix_inc}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${OMBRIX_TARGET_LIBS}/usr/lib/aarch64-linux-gnu")

# pkg-config answers for the target, with paths inside the unpacked tree.
set(ENV{PKG_CONFIG_LIBDIR} "${OMBRIX_TARGET_LIBS}/usr/lib/aarch64-linux-gnu/pkgconfig:${OMBRIX_TARGET_LIBS}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${OMBRIX_TARGET_LIBS}")
unset(ENV{PKG_CONFIG_PATH})

find_program(OMBRIX_QEMU_AARCH64 qemu-aarch64-static)
if(OMBRIX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${OMBRIX_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
else()
  message(FATAL_ERROR "the arm64 build runs a generator it builds, under qemu-aarch64-static (Debian package qemu-user-static)")
endif()
