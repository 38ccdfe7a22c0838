# Cross build for the appliance: 32-bit ARMv5TE, EABI, soft float (Debian armel).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv5te)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# 64-bit time_t so that the millisecond clock stays right past 2038.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
# -Wno-psabi: GCC notes that passing some types changed in GCC 7.1; every
# piece of C++ in the programs is built by this one compiler, so no older
# code is ever called across that boundary.
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# No binfmt_misc on the build machines: call the emulator explicitly.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static;-L;/usr/arm-linux-gnueabi)
# The target's libmnl, which scripts/install-deps (fetch-target-libs) unpacked
# into the machine's cache: pkg-config reads only its .pc files, and the
# libraries are searched there as well as in the toolchain's root.
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/cache-dir target-libs/armel/sysroot
                OUTPUT_VARIABLE ARMEL_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ENV{PKG_CONFIG_LIBDIR} ${ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ARMEL_SYSROOT})
list(APPEND CMAKE_FIND_ROOT_PATH ${ARMEL_SYSROOT})
