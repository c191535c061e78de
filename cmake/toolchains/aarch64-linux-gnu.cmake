# Cross-builds for Linux on aarch64: see debian-tree.cmake.
set(KESTRELITE_TARGET_ARCH aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-tree.cmake")
