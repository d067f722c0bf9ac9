# Cross build for the device (32-bit ARM, armhf) with Debian's cross compiler and
# the armhf -dev packages of the dependencies (multiarch, sysroot /). Programs built
# here run on a PC through qemu-user: ctest and the tests that start the program's
# own executables go through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The armhf C library and the libraries come from the multiarch packages under /.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L / CACHE STRING "Runs armhf programs on the build machine")

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
