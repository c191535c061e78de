# Cross-builds for Linux on x86_64: see debian-tree.cmake.
set(KESTRELITE_TARGET_ARCH x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-tree.cmake")
