# Installation in the Debian layout (cmake --install) and the .deb built from it (cpack -G DEB,
# scripts/package): the binary, its manual page and its documentation.
include(GNUInstallDirs)

# Debian package names take no underscore; the documentation directory follows the package.
set(REPLAY_PACKAGE_NAME replay-sender)
set(REPLAY_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${REPLAY_PACKAGE_NAME})
set(REPLAY_PACKAGE_MAINTAINER "replay_sender maintainers <maintainers@localhost>"
    CACHE STRING "The Maintainer field of the .deb")

install(TARGETS replay_sender RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian installs manual pages compressed with gzip -9n: no name and no time stamp in the
# header, so every build gives the same bytes.
find_program(REPLAY_GZIP gzip REQUIRED)
set(REPLAY_MAN_PAGE ${CMAKE_SOURCE_DIR}/docs/replay_sender.1)
set(REPLAY_MAN_PAGE_COPY ${CMAKE_BINARY_DIR}/man/replay_sender.1)
add_custom_command(OUTPUT ${REPLAY_MAN_PAGE_COPY}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${REPLAY_MAN_PAGE} ${REPLAY_MAN_PAGE_COPY}
    COMMAND ${REPLAY_GZIP} -9nf ${REPLAY_MAN_PAGE_COPY}
    DEPENDS ${REPLAY_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
add_custom_target(replay_man_page ALL DEPENDS ${REPLAY_MAN_PAGE_COPY}.gz)
install(FILES ${REPLAY_MAN_PAGE_COPY}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# README.md and docs/ keep their places relative to each other, so the README's links hold.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${REPLAY_DOC_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${REPLAY_DOC_DIR}/docs
    FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.svg")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${REPLAY_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${REPLAY_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replay recorded market-data traffic over TCP or UDP")
# The long description in lines of the width Debian's control files keep to.
set(CPACK_PACKAGE_DESCRIPTION
    "replay_sender feeds a receiving application recorded market-data traffic"
    "as if it were live. It reads plain data files or packet capture files (the"
    "UDP or TCP payload of every frame that passes a capture filter) and sends"
    "them out again: over TCP to the newest client of a listening socket, or"
    "over UDP as one datagram per message to a unicast or multicast address,"
    "at a given rate or at top speed.")
string(REPLACE ";" "\n" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies (libpcap0.8, libc6, libstdc++6, ...) with their lowest versions,
# as dpkg-shlibdeps reads them from the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
