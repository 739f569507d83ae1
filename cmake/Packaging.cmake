# Installation in the Debian layout (cmake --install) and the .deb built from it (cpack -G DEB,
# scripts/package): the binary, its manual page and its documentation.
include(GNUInstallDirs)

# Debian package names take no underscore; the documentation directory follows the package.
set(REPLAY_PACKAGE_NAME replay-sender)
set(REPLAY_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${REPLAY_PACKAGE_NAME})
# Whoever builds the .deb for their site names themselves here (-DREPLAY_PACKAGE_MAINTAINER=).
set(REPLAY_PACKAGE_MAINTAINER "replay_sender maintainers <replay-sender@example.org>"
    CACHE STRING "The Maintainer field of the .deb and its changelog")

install(TARGETS replay_sender RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The plot of a statistics file, beside the binary under a name of the package's own.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/plot-stats DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME replay_sender-plot)

# Debian installs manual pages compressed with gzip -9n: no name and no time stamp in the
# header, so every build gives the same bytes.
find_program(REPLAY_GZIP gzip REQUIRED)
set(REPLAY_MAN_PAGES_GZ)
foreach(page replay_sender replay_sender-plot)
    set(source ${CMAKE_SOURCE_DIR}/docs/${page}.1)
    set(copy ${CMAKE_BINARY_DIR}/man/${page}.1)
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
        COMMAND ${REPLAY_GZIP} -9nf ${copy}
        DEPENDS ${source}
        COMMENT "Compressing the manual page ${page}.1"
        VERBATIM)
    list(APPEND REPLAY_MAN_PAGES_GZ ${copy}.gz)
endforeach()
add_custom_target(replay_man_page ALL DEPENDS ${REPLAY_MAN_PAGES_GZ})
install(FILES ${REPLAY_MAN_PAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# README.md and docs/ keep their places relative to each other, so the README's links hold.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${REPLAY_DOC_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${REPLAY_DOC_DIR}/docs
    FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.svg")

# What Debian wants beside every package's documentation: the licence (Apache-2.0, the text
# in LICENSE and /usr/share/common-licenses) and a changelog, both compressed as dh does it.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${REPLAY_DOC_DIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in
    ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
    COMMAND ${REPLAY_GZIP} -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
    COMMENT "Compressing the package changelog"
    VERBATIM)
add_custom_target(replay_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${REPLAY_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${REPLAY_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${REPLAY_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${REPLAY_PACKAGE_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# replay_sender-plot runs python3 and gnuplot; the replay itself needs neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, gnuplot-nox | gnuplot")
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
