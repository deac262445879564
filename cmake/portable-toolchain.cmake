# The portable build: the machine's g++ 12 (or its cross compiler for aarch64) against a Debian 11
# sysroot made by scripts/portable/sysroot.sh, so that the binary needs no glibc symbol newer than
# Debian 11's. The C++ library is the compiler's own, linked in statically; only its headers and
# archives come from the build machine.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/portable-toolchain.cmake -DFOLIVANE_TRIPLE=x86_64-linux-gnu
#         -DFOLIVANE_SYSROOT=/path/to/sysroot ...
set(CMAKE_SYSTEM_NAME Linux)
# try_compile projects see the two settings too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FOLIVANE_TRIPLE FOLIVANE_SYSROOT)
if(NOT FOLIVANE_TRIPLE OR NOT FOLIVANE_SYSROOT)
  message(FATAL_ERROR "the portable build needs FOLIVANE_TRIPLE and FOLIVANE_SYSROOT")
endif()
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${FOLIVANE_TRIPLE}")
set(CMAKE_SYSROOT "${FOLIVANE_SYSROOT}")
set(CMAKE_C_COMPILER ${FOLIVANE_TRIPLE}-gcc-12)
set(CMAKE_CXX_COMPILER ${FOLIVANE_TRIPLE}-g++-12)

# The compiler's C++ headers are not in the sysroot.
if(EXISTS /usr/${FOLIVANE_TRIPLE}/include/c++/12)
  set(folivane_cxx_headers /usr/${FOLIVANE_TRIPLE}/include/c++/12)
  set(folivane_cxx_target_headers ${folivane_cxx_headers}/${FOLIVANE_TRIPLE})
else()
  set(folivane_cxx_headers /usr/include/c++/12)
  set(folivane_cxx_target_headers /usr/include/${FOLIVANE_TRIPLE}/c++/12)
endif()
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${folivane_cxx_headers} -isystem ${folivane_cxx_target_headers} -isystem ${folivane_cxx_headers}/backward")
# The native compiler also searches the machine's own library folders, ahead of the sysroot's:
# the sysroot's start files and libraries are named first.
set(folivane_sysroot_libs
    "-B${FOLIVANE_SYSROOT}/usr/lib/${FOLIVANE_TRIPLE}/ -L${FOLIVANE_SYSROOT}/usr/lib/${FOLIVANE_TRIPLE} -L${FOLIVANE_SYSROOT}/lib/${FOLIVANE_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${folivane_sysroot_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${folivane_sysroot_libs}")

set(CMAKE_FIND_ROOT_PATH "${FOLIVANE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${FOLIVANE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${FOLIVANE_SYSROOT}/usr/lib/${FOLIVANE_TRIPLE}/pkgconfig:${FOLIVANE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(FOLIVANE_PORTABLE ON CACHE BOOL "" FORCE)
