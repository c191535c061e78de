# The body of the cross toolchain files beside it: Linux on KESTRELITE_TARGET_ARCH with
# Debian's compiler for that triple, everything else from an unpacked Debian tree of the
# target architecture.
#
#   cmake -S . -B build-cross \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#     -DKESTRELITE_TARGET_ROOT=TREE
#
# TREE is a Debian tree of the target (scripts/cross.sh makes one): the interpreter's
# headers, GoogleTest, xxHash and Dragonbox are taken from it, never from the build machine.
# The variable may also come from the environment. With the target's qemu user-mode
# emulator installed, ctest runs the unit tests through it. The compiler is the build
# machine's own for its own architecture (g++ names it by its triple too) and Debian's
# cross compiler for the other.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${KESTRELITE_TARGET_ARCH}")
set(kestrelite_triple "${KESTRELITE_TARGET_ARCH}-linux-gnu")
set(CMAKE_C_COMPILER "${kestrelite_triple}-gcc")
set(CMAKE_CXX_COMPILER "${kestrelite_triple}-g++")

if(NOT KESTRELITE_TARGET_ROOT AND DEFINED ENV{KESTRELITE_TARGET_ROOT})
  set(KESTRELITE_TARGET_ROOT "$ENV{KESTRELITE_TARGET_ROOT}")
endif()
if(NOT KESTRELITE_TARGET_ROOT)
  message(FATAL_ERROR "set KESTRELITE_TARGET_ROOT to an unpacked ${KESTRELITE_TARGET_ARCH} Debian tree")
endif()
if(NOT IS_DIRECTORY "${KESTRELITE_TARGET_ROOT}/usr/lib/${kestrelite_triple}")
  message(FATAL_ERROR "${KESTRELITE_TARGET_ROOT} is not a ${KESTRELITE_TARGET_ARCH} Debian tree")
endif()
# The checks CMake compiles while configuring read this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRELITE_TARGET_ROOT)

# Headers, libraries and CMake packages come only from the tree; programs run while
# building (cmake, the host interpreter) come from the build machine.
set(CMAKE_FIND_ROOT_PATH "${KESTRELITE_TARGET_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE "${kestrelite_triple}")

# Debian's Python.h reaches the target's pyconfig.h through a multiarch folder under
# usr/include; the tree's usr/include comes after the compiler's own folders. (When the
# target is the build machine's own architecture, the compiler's own folders are the build
# machine's /usr/include: the same Debian release, so the same headers.)
set(Python3_INCLUDE_DIR "${KESTRELITE_TARGET_ROOT}/usr/include/python3.11" CACHE PATH
    "the interpreter headers of the target tree")
string(APPEND CMAKE_CXX_FLAGS_INIT " -idirafter ${KESTRELITE_TARGET_ROOT}/usr/include")

find_program(KESTRELITE_QEMU "qemu-${KESTRELITE_TARGET_ARCH}")
if(KESTRELITE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KESTRELITE_QEMU};-L;${KESTRELITE_TARGET_ROOT}")
endif()
