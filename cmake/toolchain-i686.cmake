# The 32-bit x86 product build: Debian's i686 cross compiler with the :i386 multiarch -dev
# packages installed beside the amd64 ones (scripts/deps.sh installs both).
#
#   cmake -S . -B build-i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake
#
# Code generators (protoc, grpc_cpp_plugin) stay the build machine's own. The i386 binaries,
# tests included, run directly on an amd64 kernel, so no emulator is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Makes find_package/find_library look in /usr/lib/i386-linux-gnu (and its cmake/ configs).
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config's wrapper reads only the i386 .pc files.
set(PKG_CONFIG_EXECUTABLE /usr/bin/i686-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for i386")
