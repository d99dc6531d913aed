# Installed documentation and the Debian package ("cpack -G DEB" in a build tree).

install(FILES ${PROJECT_SOURCE_DIR}/doc/tarvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/doc/tarvex
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tarvex)

set(tarvex_maintainer "tarvex developers <maintainers@tarvex.invalid>")

# The Debian changelog, made from CHANGELOG.md with every build so the two cannot differ.
set(tarvex_changelog ${CMAKE_BINARY_DIR}/deb-changelog/changelog.gz)
add_custom_command(
  OUTPUT ${tarvex_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/deb-changelog
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUT=${tarvex_changelog}
          -DPACKAGE=tarvex -DVERSION=${PROJECT_VERSION} "-DMAINTAINER=${tarvex_maintainer}"
          -P ${CMAKE_CURRENT_LIST_DIR}/deb-changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/deb-changelog.cmake
  COMMENT "Debian changelog from CHANGELOG.md"
  VERBATIM)
add_custom_target(tarvex_changelog ALL DEPENDS ${tarvex_changelog})
install(FILES ${tarvex_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package architecture is the target's, not the build machine's.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE tarvex_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE tarvex_deb_arch_rc)
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE tarvex_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE tarvex_deb_arch_rc)
endif()
if(NOT tarvex_deb_arch_rc EQUAL 0 OR tarvex_deb_arch STREQUAL "")
  message(WARNING "No Debian architecture for this target; the .deb cannot be built here")
  set(tarvex_deb_arch unknown)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VENDOR "the tarvex developers")
set(CPACK_PACKAGE_CONTACT "${tarvex_maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${tarvex_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find, view or delete mail on a POP3 server")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "tarvex logs in to a POP3 server and prints the unique id of every message\n"
       "whose subject or first text part contains a search string, optionally\n"
       "filtered by sender, recipient and subject. It can also show or delete one\n"
       "message by its unique id. It speaks TLS (directly or through STLS) and\n"
       "decodes MIME messages and their character sets to UTF-8.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tarvex_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the versioned libraries (libssl3, libsqlite3-0, libzstd1, libc6, libstdc++6); it needs the
# target architecture's packages installed, which the armhf test script provides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The target's strip (the cross one for armhf), for the pre-build script.
set(CPACK_TARVEX_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-compress-man.cmake
                            ${CMAKE_CURRENT_LIST_DIR}/deb-strip-comment.cmake)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")
include(CPack)
