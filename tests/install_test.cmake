# Installs the build into a fresh prefix and runs the installed program once.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/run")
# Under a strict umask, as a careful user has it: the directories the install
# makes must still let everyone in.
execute_process(COMMAND sh -c "umask 077 && exec \"$0\" --install \"$1\" --prefix \"$2\""
                        "${CMAKE_COMMAND}" "${BUILD_DIR}" "${WORK_DIR}/prefix"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(installed bin/posun share/man/man1/posun.1.gz share/doc/posun/copyright
        share/doc/posun/README.md.gz share/doc/posun/dos.md.gz share/doc/posun/replacement.md.gz
        share/doc/posun/windows.md.gz)
  if(NOT EXISTS "${WORK_DIR}/prefix/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

execute_process(COMMAND stat -c %a "${WORK_DIR}/prefix/bin" "${WORK_DIR}/prefix/share/doc/posun"
                OUTPUT_VARIABLE modes)
if(NOT modes STREQUAL "755\n755\n")
  message(FATAL_ERROR "installed directories have modes ${modes}")
endif()

file(WRITE "${WORK_DIR}/run/list.txt" "Hello, World! 123\n")
file(WRITE "${WORK_DIR}/answers" "list.txt\n3\nz\n\n")
execute_process(COMMAND "${WORK_DIR}/prefix/bin/posun" WORKING_DIRECTORY "${WORK_DIR}/run"
                INPUT_FILE "${WORK_DIR}/answers" OUTPUT_VARIABLE out RESULT_VARIABLE result)
file(READ "${WORK_DIR}/run/list.txt" content)
# execute_process turns CR LF into LF; the exact bytes are checked elsewhere.
string(REPLACE "\r" "" out "${out}")
set(expected_out "Zada meno suboru : Ake je posunutie : Mam zakodovat, odkodovat (stlac z,o) : Subor zakodovany.\n")
if(NOT result EQUAL 0 OR NOT out STREQUAL expected_out OR NOT content STREQUAL "Khoor, Zruog! 123\n")
  message(FATAL_ERROR "installed posun: status ${result}, output [${out}], file [${content}]")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
