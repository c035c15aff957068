# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix:
# the POSIX thread model, which std::thread and std::mutex need).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DLUMBREL_RUNTIME_ONLY=ON -DLUMBREL_WINDOWS_PREFIX=<where libsoxr for MinGW is installed>
#
# scripts/cross-build-windows.sh does all of it. The programs are linked statically (the C++
# runtime and the thread library included), so that they run without DLLs beside them, on
# Windows as under Wine; ctest runs them under Wine (wine64), in a Wine prefix of the
# build's own.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMBREL_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMBREL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMBREL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMBREL_MINGW}-windres)

# Libraries and headers of the target only: the tool chain's own, and the third-party
# libraries built for it (LUMBREL_WINDOWS_PREFIX). Programs are the build machine's.
set(LUMBREL_WINDOWS_PREFIX "" CACHE PATH "Where third-party libraries built for MinGW-w64 are installed")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMBREL_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${LUMBREL_MINGW} ${LUMBREL_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the target's .pc files (there are none: libsoxr is found by its
# header and library), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${LUMBREL_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest (and add_test with a target as its command) runs the programs under Wine, with the
# build's own prefix; WINEDEBUG keeps Wine's diagnostics out of the tests' output, and the
# overrides keep Wine from offering to install .NET and its browser engine.
find_program(LUMBREL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(LUMBREL_WINE NAMES wine64 wine)
if(LUMBREL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
        ${LUMBREL_WINE})
endif()
