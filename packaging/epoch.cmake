# Read by cpack: dates the package at the last commit unless the caller set
# SOURCE_DATE_EPOCH, and outside a git checkout at the date of the latest
# changelog entry, as dpkg does.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${CPACK_POSUN_SOURCE_DIR}"
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE result)
  if(NOT (result EQUAL 0 AND epoch MATCHES "^[0-9]+$"))
    file(STRINGS "${CPACK_POSUN_BINARY_DIR}/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" stamp "${trailer}")
    execute_process(COMMAND date -u -d "${stamp}" +%s OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  endif()
  if(result EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
