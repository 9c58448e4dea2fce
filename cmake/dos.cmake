# Builds posun.com for DOS on a 386 or later with Debian's g++ in its 16-bit
# mode (g++-multilib), which emits 32-bit code with size prefixes for real
# mode:
#
#   cmake -S . -B build-dos --toolchain cmake/dos.cmake && cmake --build build-dos
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
# No C library, no exceptions, no unwind tables: the program brings its own
# small runtime (src/dosrt). The 386 is the target: real-mode DOS turns on
# no vector unit, and DOSBox has none.
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pie -fno-stack-protector -fcf-protection=none -fno-asynchronous-unwind-tables -fno-threadsafe-statics -mpreferred-stack-boundary=2")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static -no-pie -Wl,--build-id=none")
# The compiler checks link no program: there is no C library to link.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(POSUN_DOS ON)
