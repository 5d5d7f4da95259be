# Cross build for arm64 phones with Debian's aarch64 cross compiler
# (crossbuild-essential-arm64). The C library and libstdc++ come with the
# compiler; every other library's headers and static archives come from the
# sysroot that scripts/arm64-sysroot unpacks from Debian's arm64 packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# try_compile projects read this file again without the cache: derive the
# default from this file's place so that they agree with the main project.
if(NOT TRAVOLEN_ARM64_SYSROOT)
  get_filename_component(TRAVOLEN_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-arm64" ABSOLUTE)
endif()
if(NOT EXISTS "${TRAVOLEN_ARM64_SYSROOT}/.unpacked")
  message(FATAL_ERROR "${TRAVOLEN_ARM64_SYSROOT} is missing: run scripts/arm64-sysroot first")
endif()

# Libraries, headers and CMake packages are looked up in the sysroot only, so
# that nothing of the host's x86_64 libraries can slip into the link; programs
# (pkg-config, ccache) are the host's.
set(CMAKE_FIND_ROOT_PATH "${TRAVOLEN_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TRAVOLEN_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TRAVOLEN_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TRAVOLEN_ARM64_SYSROOT}")

# Headers that no imported target names (re2, yaml-cpp, c-ares, ...) are found
# the way the host finds them in /usr/include; -idirafter keeps them behind the
# compiler's own C library headers.
foreach(lang C CXX)
  string(APPEND CMAKE_${lang}_FLAGS_INIT
    " -idirafter ${TRAVOLEN_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu"
    " -idirafter ${TRAVOLEN_ARM64_SYSROOT}/usr/include")
endforeach()
