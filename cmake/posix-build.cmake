# posun for Linux and other POSIX systems, with its line-editor plug-in.
# Included by the top CMakeLists.txt.

# Large files, and times past January 2038, on 32-bit systems too.
add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)

# Code that no run calls stays out of the program: fewer pages to load at
# start-up, which is most of a small file's run.
add_compile_options(-ffunction-sections -fdata-sections)
if(POSUN_HARDEN AND NOT (POSUN_SANITIZE OR POSUN_FUZZ))
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
if(POSUN_SANITIZE OR POSUN_FUZZ)
  # Any report ends the run, so that a test or the fuzzer fails on it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(POSUN_STATIC_RUNTIME OFF CACHE BOOL "" FORCE)
endif()
if(POSUN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

add_library(posun_core STATIC
  ${POSUN_SHARED_SOURCES}
  src/runerror/sysio-posix.cc
  src/dialogue/editor-posix.cc
  src/shiftpass/cpu-posix.cc
  src/shiftpass/exchange-posix.cc
  src/shiftpass/files-posix.cc
  src/shiftpass/metadata-posix.cc
  src/shiftpass/freeing-posix.cc
  src/shiftpass/tasks-threads.cc
)
# Two workers of blocks up to 1 MiB on threads of their own, each with its
# own pending I/O error; on x86 the shift has a build for AVX2, taken where
# the processor has it (HaveWideVectors), which other processors' compilers
# have no target for.
set(POSUN_WIDE_VECTORS "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  set(POSUN_WIDE_VECTORS "[[gnu::target(\"avx2\")]]")
endif()
target_compile_definitions(posun_core PRIVATE POSUN_WORKERS=2 POSUN_BLOCK_SIZE=1048576
                                              POSUN_PER_THREAD=thread_local
                                              "POSUN_WIDE_VECTORS=${POSUN_WIDE_VECTORS}")
target_include_directories(posun_core PUBLIC src)
find_package(Threads REQUIRED)
target_link_libraries(posun_core PUBLIC Threads::Threads)
# ACLs and extended attributes of the replaced file, found through
# pkg-config. Their archives are linked in, as the C++ runtime is, since
# loading two more libraries costs a tenth of a small file's run; the
# package says so in Built-Using.
find_package(PkgConfig REQUIRED)
pkg_check_modules(POSUN_ACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(POSUN_ATTR REQUIRED IMPORTED_TARGET libattr)
find_library(POSUN_ACL_ARCHIVE NAMES libacl.a HINTS ${POSUN_ACL_LIBRARY_DIRS} REQUIRED)
find_library(POSUN_ATTR_ARCHIVE NAMES libattr.a HINTS ${POSUN_ATTR_LIBRARY_DIRS} REQUIRED)
target_include_directories(posun_core PRIVATE ${POSUN_ACL_INCLUDE_DIRS} ${POSUN_ATTR_INCLUDE_DIRS})
target_link_libraries(posun_core PUBLIC ${POSUN_ACL_ARCHIVE} ${POSUN_ATTR_ARCHIVE})

# How the process ends, apart from the rest so that a fuzzing harness can run
# the dialogue in-process with an ending of its own.
add_library(posun_exit OBJECT src/runerror/endprocess.cc)
target_link_libraries(posun_exit PRIVATE posun_core)

# The line editor is a plug-in, loaded only at a terminal, so that a run from
# a pipe or a file does not load libedit and the libraries it needs.
include(GNUInstallDirs)
# A private directory, below the multiarch one where the system has it.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(POSUN_PLUGIN_INSTALL_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/posun)
else()
  set(POSUN_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/posun)
endif()
# The program loads it from where it is installed, fixed here, or, built in
# this directory and run from it, from this directory.
set(POSUN_INSTALLED_PLUGIN ${CMAKE_INSTALL_PREFIX}/${POSUN_PLUGIN_INSTALL_DIR}/posun-lineedit.so)
set(POSUN_BUILD_PROGRAM "")
set(POSUN_BUILD_PLUGIN "")
if(NOT POSUN_PACKAGE)
  file(REAL_PATH ${CMAKE_BINARY_DIR} POSUN_BUILD_DIR)
  set(POSUN_BUILD_PROGRAM ${POSUN_BUILD_DIR}/posun)
  set(POSUN_BUILD_PLUGIN ${POSUN_BUILD_DIR}/posun-lineedit.so)
endif()
target_compile_definitions(posun_core PRIVATE
                           POSUN_INSTALLED_PLUGIN="${POSUN_INSTALLED_PLUGIN}"
                           POSUN_BUILD_PROGRAM="${POSUN_BUILD_PROGRAM}"
                           POSUN_BUILD_PLUGIN="${POSUN_BUILD_PLUGIN}")
pkg_check_modules(LIBEDIT QUIET IMPORTED_TARGET libedit)
if(LIBEDIT_FOUND)
  add_library(posun_lineedit MODULE src/dialogue/editor_plugin.cc)
  target_include_directories(posun_lineedit PRIVATE src)
  target_link_libraries(posun_lineedit PRIVATE PkgConfig::LIBEDIT)
  # It exports the two functions the program looks up, and nothing else.
  set_target_properties(posun_lineedit PROPERTIES PREFIX "" OUTPUT_NAME posun-lineedit
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Every symbol it needs is found at link time; but a sanitizer build with
  # Clang, which leaves the sanitizers' runtime to the program, cannot say so.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (POSUN_SANITIZE OR POSUN_FUZZ)))
    target_link_options(posun_lineedit PRIVATE -Wl,-z,defs)
  endif()
  if(POSUN_STATIC_RUNTIME)
    target_link_options(posun_lineedit PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL)
  endif()
else()
  message(STATUS "libedit not found (Debian: libedit-dev pkg-config): answers are read as plain lines")
endif()

add_executable(posun src/dialogue/main.cc)
if(TARGET posun_lineedit)
  add_dependencies(posun posun_lineedit)
endif()
target_link_libraries(posun PRIVATE posun_core posun_exit)
target_link_options(posun PRIVATE -Wl,--gc-sections)
if(POSUN_STATIC_RUNTIME)
  target_link_options(posun PRIVATE -static-libstdc++ -static-libgcc)
endif()

if(POSUN_FUZZ)
  add_executable(posun_dialogue_fuzz fuzz/dialogue_fuzz.cc tests/plainfiles.cc)
  target_link_libraries(posun_dialogue_fuzz PRIVATE posun_core)
  target_link_options(posun_dialogue_fuzz PRIVATE -fsanitize=fuzzer)
endif()

include(packaging/install.cmake)
