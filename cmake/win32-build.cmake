# posun.exe for 64-bit Windows, from mingw-w64 (the toolchain file
# cmake/mingw-w64.cmake), with its own unit tests, which a Linux build runs
# under Wine. Included by the top CMakeLists.txt.

if(POSUN_HARDEN)
  # What mingw-w64 offers: fortified calls and a protected stack (its
  # libssp linked in), with ASLR and DEP, which its linker sets by default,
  # asked for all the same.
  add_compile_options(-fstack-protector-strong $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-fstack-protector-strong -Wl,--dynamicbase,--high-entropy-va,--nxcompat)
endif()

add_library(posun_core STATIC
  ${POSUN_SHARED_SOURCES}
  src/runerror/answers-win32.cc
  src/runerror/sysio-win32.cc
  src/dialogue/editor-none.cc
  src/shiftpass/cpu-win32.cc
  src/shiftpass/attributes-win32.cc
  src/shiftpass/conflicts-win32.cc
  src/shiftpass/devices-win32.cc
  src/shiftpass/files-win32.cc
  src/shiftpass/streams-win32.cc
  src/shiftpass/tasks-threads.cc
)
# Two workers of blocks up to 1 MiB on threads of their own, each with its
# own pending I/O error; the shift keeps to the vectors that every x86-64
# has. The console edits the lines itself.
target_compile_definitions(posun_core PRIVATE POSUN_WORKERS=2 POSUN_BLOCK_SIZE=1048576
                                              POSUN_PER_THREAD=thread_local POSUN_WIDE_VECTORS=)
target_include_directories(posun_core PUBLIC src)
find_package(Threads REQUIRED)
target_link_libraries(posun_core PUBLIC Threads::Threads)

add_library(posun_exit OBJECT src/runerror/endprocess.cc)
target_link_libraries(posun_exit PRIVATE posun_core)

add_executable(posun src/dialogue/main.cc)
# The manifest: no elevation, and long paths.
enable_language(RC)
set(POSUN_MANIFEST ${CMAKE_BINARY_DIR}/posun.manifest)
configure_file(packaging/windows/posun.manifest.in ${POSUN_MANIFEST} @ONLY)
configure_file(packaging/windows/posun.rc.in ${CMAKE_BINARY_DIR}/posun.rc @ONLY)
target_sources(posun PRIVATE ${CMAKE_BINARY_DIR}/posun.rc)
set_source_files_properties(${CMAKE_BINARY_DIR}/posun.rc PROPERTIES OBJECT_DEPENDS ${POSUN_MANIFEST})
target_link_libraries(posun PRIVATE posun_core posun_exit)
# Nothing but Windows' own DLLs; no debug sections, and no time stamp, so
# that two builds give the same bytes.
target_link_options(posun PRIVATE -static -s -Wl,--no-insert-timestamp)

# For the tests under Wine: holds a file open for writing, as another
# Windows program would.
add_executable(posun_holder tests/holder-win32.cc)
target_link_options(posun_holder PRIVATE -static)
# The Windows build's own unit tests, run under Wine by the tests of a
# Linux build (POSUN_WINDOWS_EXE), with GoogleTest built from its sources.
set(POSUN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, for the Windows tests")
if(POSUN_TESTS AND NOT EXISTS ${POSUN_GTEST_SOURCE}/CMakeLists.txt)
  if(NOT POSUN_TESTS STREQUAL "AUTO")
    message(FATAL_ERROR "the tests were asked for, but GoogleTest's sources are not found (Debian: googletest)")
  endif()
elseif(POSUN_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${POSUN_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL SYSTEM)
  add_executable(posun_unit_tests src/runerror/answers-win32_test.cc
                                  src/runerror/sysio-win32_test.cc
                                  src/shiftpass/attributes-win32_test.cc
                                  src/shiftpass/conflicts-win32_test.cc
                                  src/shiftpass/devices-win32_test.cc
                                  src/shiftpass/streams-win32_test.cc)
  target_link_libraries(posun_unit_tests PRIVATE posun_core posun_exit gtest_main)
  target_link_options(posun_unit_tests PRIVATE -static)
endif()

include(packaging/install.cmake)
