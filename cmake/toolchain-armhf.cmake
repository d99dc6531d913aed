# Cross build for 32-bit ARM hard-float (Debian's armhf) with the Debian cross compiler and
# the armhf multiarch libraries (libssl-dev:armhf, libgtest-dev:armhf). Target binaries run
# under user-mode emulation, so ctest works without binfmt support.
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(TARVEX_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TARVEX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARVEX_TRIPLET}-g++)
find_program(CMAKE_STRIP ${TARVEX_TRIPLET}-strip)
find_program(CMAKE_OBJCOPY ${TARVEX_TRIPLET}-objcopy)

# Search the cross toolchain's root and the armhf multiarch directories, never the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVEX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH
    /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/pkgconfig)

# FindOpenSSL asks pkg-config first; the host's pkg-config would answer with x86_64 paths.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TARVEX_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One program path rather than a command with arguments: the tests get this prefix as a
# compile definition, where a ";"-separated list would be split into several definitions.
# The wrapper calls qemu-arm; without qemu-user the configure step fails here already.
find_program(TARVEX_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/armhf-run
    CACHE FILEPATH "Runs armhf binaries on the build machine")

# GCC notes that passing some structs changed ABI in GCC 7.1; every object here is built by
# one compiler, so the note says nothing about this program.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
