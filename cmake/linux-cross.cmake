# Builds posun for another Debian architecture: with Debian's cross compiler
# (the multilib g++ for i386), and the libraries of that architecture taken
# from its packages into a directory of their own, which tools/cross.sh
# makes:
#
#   cmake -S . -B build-arm64 --toolchain cmake/linux-cross.cmake \
#     -DPOSUN_CROSS_ARCH=arm64 -DPOSUN_CROSS_ROOT=$PWD/build-arm64-root
#
# POSUN_CROSS_ARCH is one of arm64, armhf, armel, i386, ppc64el, s390x,
# mips64el, riscv64.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT POSUN_CROSS_ARCH OR NOT POSUN_CROSS_ROOT)
  message(FATAL_ERROR "set POSUN_CROSS_ARCH and POSUN_CROSS_ROOT (see tools/cross.sh)")
endif()
# Passed on to the compiler checks that CMake configures in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POSUN_CROSS_ARCH POSUN_CROSS_ROOT)

set(arch_table
    "arm64 aarch64-linux-gnu aarch64"
    "armhf arm-linux-gnueabihf arm"
    "armel arm-linux-gnueabi arm"
    "i386 i386-linux-gnu i686"
    "ppc64el powerpc64le-linux-gnu ppc64le"
    "s390x s390x-linux-gnu s390x"
    "mips64el mips64el-linux-gnuabi64 mips64el"
    "riscv64 riscv64-linux-gnu riscv64")
foreach(row IN LISTS arch_table)
  string(REPLACE " " ";" row "${row}")
  list(GET row 0 name)
  if(name STREQUAL POSUN_CROSS_ARCH)
    list(GET row 1 triplet)
    list(GET row 2 processor)
  endif()
endforeach()
if(NOT triplet)
  message(FATAL_ERROR "no Debian architecture ${POSUN_CROSS_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})

if(POSUN_CROSS_ARCH STREQUAL "i386")
  # The build machine runs it itself.
  set(CMAKE_CXX_COMPILER g++)
  # Without the metapackage gcc-multilib, which cannot stand beside the
  # cross compilers, no <asm/...> is found for -m32; the biarch headers of
  # this machine serve, after every other directory.
  set(CMAKE_CXX_FLAGS_INIT "-m32 -idirafter /usr/include/x86_64-linux-gnu")
  set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
  set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
  set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
else()
  # Its programs, the tests that CMake lists by running them among them,
  # run under qemu-user through binfmt_misc, as tools/cross.sh sets up.
  set(CMAKE_CXX_COMPILER ${triplet}-g++)
endif()

set(CMAKE_FIND_ROOT_PATH ${POSUN_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${POSUN_CROSS_ROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${POSUN_CROSS_ROOT}/usr/lib/${triplet}/pkgconfig:${POSUN_CROSS_ROOT}/usr/share/pkgconfig)
# libedit's own libraries, for the linker's check of the plug-in.
foreach(dir ${POSUN_CROSS_ROOT}/lib/${triplet} ${POSUN_CROSS_ROOT}/usr/lib/${triplet})
  string(APPEND CMAKE_MODULE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()
