# Cross build of the core for 64-bit Windows with Debian's MinGW-w64 (posix
# threads), against the static libraries scripts/windows-deps.sh built. The
# folder they live in comes from VEYRA_WINDOWS_DEPS (cache or environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_host}-windres)

if(NOT VEYRA_WINDOWS_DEPS AND DEFINED ENV{VEYRA_WINDOWS_DEPS})
  set(VEYRA_WINDOWS_DEPS "$ENV{VEYRA_WINDOWS_DEPS}")
endif()
if(NOT VEYRA_WINDOWS_DEPS OR NOT EXISTS "${VEYRA_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "VEYRA_WINDOWS_DEPS must name the folder scripts/windows-deps.sh printed")
endif()
set(VEYRA_WINDOWS_DEPS "${VEYRA_WINDOWS_DEPS}" CACHE PATH "Windows libraries (scripts/windows-deps.sh)")
# try_compile runs this file again in a fresh project; hand the folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEYRA_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_host} ${VEYRA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${VEYRA_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR "${VEYRA_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Static libraries only (libpthread.dll.a and libz.dll.a sit beside the .a files).
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake)
# One self-contained program per test: no MinGW runtime DLLs to copy for Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Tests run under Wine.
find_program(VEYRA_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VEYRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEYRA_WINE})
endif()
