# Installing, and the Debian package built from the same install; on Windows
# a zip.

if(WIN32)
  # posun.exe with the README, the licence and the Windows manual, whose
  # lines end in CR LF.
  file(READ ${CMAKE_SOURCE_DIR}/doc/posun-windows.txt posun_manual)
  string(REPLACE "\n" "\r\n" posun_manual "${posun_manual}")
  file(WRITE ${CMAKE_BINARY_DIR}/posun.txt "${posun_manual}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/posun-windows.txt)
  install(TARGETS posun RUNTIME DESTINATION .)
  install(FILES README.md LICENSE ${CMAKE_BINARY_DIR}/posun.txt doc/windows.md doc/replacement.md
          DESTINATION .)
  set(CPACK_PACKAGE_NAME posun)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/epoch.cmake)
  set(CPACK_POSUN_SOURCE_DIR ${CMAKE_SOURCE_DIR})
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
# Directories and files get the usual modes whatever the umask of whoever
# builds or installs, so that every user can run the program and read its
# files, and two builds give the same package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(POSUN_FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# cmake --install makes missing directories under the umask; those it made
# get 0755 once the files are in.
set(POSUN_INSTALL_DIRS ${CMAKE_INSTALL_BINDIR} ${POSUN_PLUGIN_INSTALL_DIR} ${CMAKE_INSTALL_MANDIR}/man1
                       ${CMAKE_INSTALL_DOCDIR})
install(CODE "set(posun_dirs \"${POSUN_INSTALL_DIRS}\")
  set(posun_made \"\")
  foreach(dir IN LISTS posun_dirs)
    while(dir AND NOT EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
      list(APPEND posun_made \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
      get_filename_component(dir \"\${dir}\" DIRECTORY)
    endwhile()
  endforeach()")
install(TARGETS posun RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET posun_lineedit)
  install(TARGETS posun_lineedit LIBRARY DESTINATION ${POSUN_PLUGIN_INSTALL_DIR}
          PERMISSIONS ${POSUN_FILE_PERMISSIONS})
endif()
# The compilers' version notes are of no use in the program.
foreach(target posun posun_lineedit)
  if(TARGET ${target})
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${target}>)
  endif()
endforeach()

# Compressed without a name or time stamp, so that every build gives the same
# bytes.
function(posun_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND gzip -9 -n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
endfunction()
# The manual's head takes the version from the project.
configure_file(${CMAKE_SOURCE_DIR}/doc/posun.1 ${CMAKE_BINARY_DIR}/posun.1 @ONLY)
posun_gzip(${CMAKE_BINARY_DIR}/posun.1 ${CMAKE_BINARY_DIR}/posun.1.gz)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog
                   COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/CHANGELOG.md
                           -DOUTPUT=${CMAKE_BINARY_DIR}/changelog
                           -P ${CMAKE_SOURCE_DIR}/packaging/changelog.cmake
                   DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/packaging/changelog.cmake
                   VERBATIM)
posun_gzip(${CMAKE_BINARY_DIR}/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
# The README and the documents it links to for users: how the file is
# replaced, and the DOS and Windows programs, which the manual points to.
set(posun_user_docs ${CMAKE_BINARY_DIR}/README.md.gz)
posun_gzip(${CMAKE_SOURCE_DIR}/README.md ${CMAKE_BINARY_DIR}/README.md.gz)
foreach(doc IN ITEMS replacement dos windows)
  posun_gzip(${CMAKE_SOURCE_DIR}/doc/${doc}.md ${CMAKE_BINARY_DIR}/${doc}.md.gz)
  list(APPEND posun_user_docs ${CMAKE_BINARY_DIR}/${doc}.md.gz)
endforeach()
add_custom_target(posun_docs DEPENDS ${CMAKE_BINARY_DIR}/posun.1.gz ${CMAKE_BINARY_DIR}/changelog.gz
                                     ${posun_user_docs})
add_dependencies(posun posun_docs)
install(FILES ${CMAKE_BINARY_DIR}/posun.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        PERMISSIONS ${POSUN_FILE_PERMISSIONS})
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz ${posun_user_docs}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${POSUN_FILE_PERMISSIONS})
install(CODE "foreach(dir IN LISTS posun_made)
    file(CHMOD \"\${dir}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()")

set(CPACK_PACKAGE_NAME posun)
# The package installs where the program looks for its plug-in.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_VENDOR "The posun developers")
set(CPACK_PACKAGE_CONTACT "The posun developers <posun@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "posun is an interactive console program with Slovak prompts. It asks
for a file name, a shift and whether to encode or decode, then moves every
ASCII letter of the file that many places through the alphabet of its own
case and replaces the file with the result in one step. Every other byte
stays as it is.
.
The letter shift is a toy cipher, not encryption: anyone can undo it.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The manual page is read with man, which a minimal Debian lacks.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS man-db)
# libacl's and libattr's code is linked into the program, since loading
# two more libraries costs a tenth of a small file's run; Debian's policy
# names their source packages in Built-Using. CPack has no field for it, so
# it rides on the line before.
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package is for the architecture it is built for, which a cross build
# names; its Built-Using, for that architecture's libraries alone, even
# where the build machine has those of others installed too.
if(POSUN_CROSS_ARCH)
  set(POSUN_DEB_ARCH ${POSUN_CROSS_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE POSUN_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(POSUN_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${POSUN_DEB_ARCH})
endif()
find_program(POSUN_DPKG_QUERY dpkg-query)
if(POSUN_DPKG_QUERY AND POSUN_DEB_ARCH)
  execute_process(COMMAND ${POSUN_DPKG_QUERY} -W "-f=\${source:Package} (= \${source:Version}), "
                          libacl1-dev:${POSUN_DEB_ARCH} libattr1-dev:${POSUN_DEB_ARCH}
                  OUTPUT_VARIABLE POSUN_BUILT_USING RESULT_VARIABLE result ERROR_QUIET)
  string(REGEX REPLACE ", $" "" POSUN_BUILT_USING "${POSUN_BUILT_USING}")
  if(result EQUAL 0 AND POSUN_BUILT_USING)
    string(APPEND CPACK_DEBIAN_PACKAGE_PRIORITY "\nBuilt-Using: ${POSUN_BUILT_USING}")
  endif()
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Every time stamp in the package is the last commit's, so that two builds of
# one commit give the same bytes.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/epoch.cmake)
set(CPACK_POSUN_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/modes.cmake)
include(CPack)
# cpack gives the package's own members (debian-binary, the control archive)
# the modes of the files it writes, so it runs under the usual umask here.
add_custom_target(deb COMMAND sh -c "umask 022 && exec '${CMAKE_CPACK_COMMAND}' -G DEB"
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DEPENDS posun VERBATIM)
