# Cross build for 64-bit ARM Linux with Debian's cross compiler and the
# :arm64 multiarch packages (dpkg --add-architecture arm64). Programs built
# here run under qemu-user, which CTest puts in front of every test:
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   cmake --build build-aarch64 && ctest --test-dir build-aarch64
#
# qemu is given no -L: the arm64 programs then load the multiarch loader and
# libc from /lib and /usr/lib/aarch64-linux-gnu, which match each other.
# The cross sysroot's loader under /usr/aarch64-linux-gnu is of another
# version than the multiarch libc, and GL programs then spin forever.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
find_program(SEPIA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${SEPIA_QEMU_AARCH64}")

# Libraries and packages of the target only; programs (pkg-config, binutils,
# abidiff) of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
