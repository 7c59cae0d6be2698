# Cross-compiling for macOS 11.0 and later with Zig's clang (no Apple SDK):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#     -DTAVRIK_ZIG=$(bash packaging/zig.sh | tail -n1) -DTAVRIK_MACOS_ARCH=arm64 ...
#
# TAVRIK_MACOS_ARCH is arm64 or x86_64. Zig brings the C library's headers
# and libSystem's stubs for macOS, builds libc++ for the target on first use
# (cached) and links it in; its linker signs arm64 output ad hoc, which
# Apple Silicon requires. Frameworks are not there: the tool opens them at
# run time.
#
# CMake cannot call "zig cc" (a compiler with arguments), so the compilers
# and archivers are tiny scripts written into the build folder, each
# calling zig with its target.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0) # Darwin 20 is macOS 11
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "Set by the Zig target, not by -mmacosx-version-min")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "No SDK: Zig brings what is needed")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "One architecture per build: TAVRIK_MACOS_ARCH")

# try_compile projects read this file again: hand them the two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIK_ZIG TAVRIK_MACOS_ARCH)

if(NOT TAVRIK_ZIG)
  message(FATAL_ERROR "TAVRIK_ZIG must name the zig that packaging/zig.sh printed")
endif()
if(TAVRIK_MACOS_ARCH STREQUAL "arm64")
  set(tavrik_zig_target aarch64-macos.11.0)
elseif(TAVRIK_MACOS_ARCH STREQUAL "x86_64")
  set(tavrik_zig_target x86_64-macos.11.0)
else()
  message(FATAL_ERROR "TAVRIK_MACOS_ARCH must be arm64 or x86_64, not \"${TAVRIK_MACOS_ARCH}\"")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${TAVRIK_MACOS_ARCH})

# The scripts. zig keeps its caches (libc++ for each target among them)
# beside itself, unless ZIG_GLOBAL_CACHE_DIR says otherwise. Zig's own
# folder is mapped away so that the bytes do not depend on where it is.
get_filename_component(tavrik_zig_dir "${TAVRIK_ZIG}" DIRECTORY)
set(tavrik_zig_bin "${CMAKE_BINARY_DIR}/zig-${TAVRIK_MACOS_ARCH}")
file(MAKE_DIRECTORY "${tavrik_zig_bin}")
function(tavrik_zig_script name command)
  file(WRITE "${tavrik_zig_bin}/${name}" "#!/bin/sh\n"
    ": \"\${ZIG_GLOBAL_CACHE_DIR:=${tavrik_zig_dir}-cache}\"\n"
    "export ZIG_GLOBAL_CACHE_DIR\n"
    "exec \"${TAVRIK_ZIG}\" ${command} \"$@\"\n")
  file(CHMOD "${tavrik_zig_bin}/${name}"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
set(tavrik_zig_flags "-target ${tavrik_zig_target} -ffile-prefix-map=${tavrik_zig_dir}=zig")
tavrik_zig_script(cc "cc ${tavrik_zig_flags}")
tavrik_zig_script(c++ "c++ ${tavrik_zig_flags}")
tavrik_zig_script(ar "ar")
tavrik_zig_script(ranlib "ranlib")

set(CMAKE_C_COMPILER "${tavrik_zig_bin}/cc")
set(CMAKE_CXX_COMPILER "${tavrik_zig_bin}/c++")
set(CMAKE_AR "${tavrik_zig_bin}/ar" CACHE FILEPATH "zig ar")
set(CMAKE_RANLIB "${tavrik_zig_bin}/ranlib" CACHE FILEPATH "zig ranlib")

# Nothing from this machine's own headers or libraries.
set(CMAKE_FIND_ROOT_PATH "${tavrik_zig_dir}/lib")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
