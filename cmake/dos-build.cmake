# posun.com: the shared code with the DOS files and the small runtime of
# src/dosrt, linked into one 64 KiB segment and copied out as a raw image.
# Included by the top CMakeLists.txt when the toolchain is cmake/dos.cmake.

# Small code: all of it, data, heap and stack share the segment. -Os is given
# last, so that it wins over the build type's -O3.
set(POSUN_DOS_OPTIONS -Os -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections)

set(POSUN_DOS_SOURCES
  ${POSUN_SHARED_SOURCES}
  src/runerror/sysio-dos.cc
  src/dialogue/editor-none.cc
  src/shiftpass/cpu-dos.cc
  src/shiftpass/files-dos.cc
  src/shiftpass/handles-dos.cc
  src/shiftpass/sft-dos.cc
  src/shiftpass/tasks-sequential.cc
  src/runerror/endprocess.cc
  src/dosrt/dos.cc
  src/dosrt/libc.cc
  src/dosrt/memory.cc
  src/dosrt/start.cc
)
# The code above as a library of objects with one worker of blocks of
# block_size bytes, in one thread: the program's, and the checks program's,
# whose own code takes room that its blocks give up.
function(posun_dos_code target block_size)
  add_library(${target} OBJECT ${POSUN_DOS_SOURCES})
  target_include_directories(${target} PUBLIC src)
  target_compile_definitions(${target} PRIVATE POSUN_WORKERS=1 POSUN_BLOCK_SIZE=${block_size}
                                               POSUN_PER_THREAD= POSUN_WIDE_VECTORS=)
  target_compile_options(${target} PUBLIC ${POSUN_DOS_OPTIONS})
endfunction()
posun_dos_code(posun_dos_code 32768)
set(POSUN_DOS_SCRIPT ${CMAKE_SOURCE_DIR}/src/dosrt/com.ld)

# A .COM program of main_source and the code above: name.elf, linked into the
# segment, and name.com, the image that DOS loads at 100h.
function(posun_dos_program target name main_source code)
  add_executable(${target} ${main_source})
  target_link_libraries(${target} PRIVATE ${code})
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--no-warn-rwx-segments
                                        -Wl,-T,${POSUN_DOS_SCRIPT})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name}.elf LINK_DEPENDS ${POSUN_DOS_SCRIPT})
  add_custom_command(OUTPUT ${name}.com
                     COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${name}.com
                     DEPENDS ${target}
                     COMMENT "Copying out ${name}.com")
  add_custom_target(${target}_com ALL DEPENDS ${name}.com)
endfunction()

posun_dos_program(posun_dos posun src/dialogue/main.cc posun_dos_code)

if(NOT POSUN_TESTS STREQUAL "OFF")
  # The checks that a dialogue cannot reach: the break key, closed handles.
  posun_dos_code(posun_dos_checks_code 16384)
  posun_dos_program(posun_dos_checks checks tests/dos/checks_dos.cc posun_dos_checks_code)
  # Runs a program in a hole of memory below a guarded block.
  posun_dos_program(posun_dos_holes holes tests/dos/holes_dos.cc posun_dos_code)
  enable_testing()
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  # No instruction newer than the 386's, none of a vector unit, none that
  # faults in real mode.
  add_test(NAME Dos.Instructions
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/dos/dos_test.py instructions
                   --elf $<TARGET_FILE:posun_dos> --objdump ${CMAKE_OBJDUMP})
  # ... and that check refuses each kind it must.
  add_test(NAME Dos.InstructionCheckRefusesWhatFaults
           COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/dos/dos_test.py instructions
                   --self-test)
  # The table of runs, in one DOSBox session: on a directory of the host,
  # and on a FAT12 floppy and a FAT16 hard-disk image.
  foreach(disk IN ITEMS host fat12 fat16)
    set(name Dos.Runs)
    if(NOT disk STREQUAL "host")
      string(TOUPPER ${disk} upper)
      set(name Dos.RunsOn${upper})
    endif()
    add_test(NAME ${name}
             COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/dos/dos_test.py runs
                     --com ${CMAKE_BINARY_DIR}/posun.com --checks ${CMAKE_BINARY_DIR}/checks.com
                     --holes ${CMAKE_BINARY_DIR}/holes.com
                     --work ${CMAKE_BINARY_DIR}/dos-runs-${disk} --disk ${disk})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  endforeach()
endif()
