# Read by cpack: dates the package at the last commit unless the caller set
# SOURCE_DATE_EPOCH, and outside a git checkout (a release tree) at the
# newest dated entry of CHANGELOG.md, at the hour the Debian changelog gives
# it (noon UTC, an hour later for each earlier entry of the same day), as
# dpkg dates a package by its changelog.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${CPACK_POSUN_SOURCE_DIR}"
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE result)
  if(NOT (result EQUAL 0 AND epoch MATCHES "^[0-9]+$"))
    file(STRINGS "${CPACK_POSUN_SOURCE_DIR}/CHANGELOG.md" dated
         REGEX "^## \\[[^]]+\\] - [0-9]+-[0-9]+-[0-9]+$")
    list(GET dated 0 newest)
    string(REGEX REPLACE "^.* - " "" day "${newest}")
    set(hour 11)
    foreach(entry IN LISTS dated)
      if(entry MATCHES " - ${day}$")
        math(EXPR hour "${hour} + 1")
      endif()
    endforeach()
    execute_process(COMMAND date -u -d "${day} ${hour}:00:00" +%s OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  endif()
  if(result EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  else()
    message(FATAL_ERROR "no date for the package: neither git nor a dated CHANGELOG.md entry")
  endif()
endif()
