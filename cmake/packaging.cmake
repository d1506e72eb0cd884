# What `cmake --install` puts under the prefix, and the Debian package that
# `cpack -G DEB` builds from it (run in the build tree):
#   bin/orvik-review-agent
#   share/orvik-review-agent/extensions/pr-review.ts   found by the binary
#   share/orvik-review-agent/agent/                    package.json, lock, pi:
#                                                      `npm ci` there installs
#                                                      the pinned Pi and Node
#   share/doc/orvik-review-agent/README.md
include(GNUInstallDirs)
set(_orvik_data ${CMAKE_INSTALL_DATADIR}/orvik-review-agent)

install(TARGETS orvik-review-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/extensions/pr-review.ts
        DESTINATION ${_orvik_data}/extensions)
install(FILES ${PROJECT_SOURCE_DIR}/agent/package.json
              ${PROJECT_SOURCE_DIR}/agent/package-lock.json
        DESTINATION ${_orvik_data}/agent)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/agent/pi DESTINATION ${_orvik_data}/agent)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvik-review-agent)

set(ORVIK_PACKAGE_MAINTAINER "orvik-review-agent maintainers <noreply@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvik-review-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Reviews GitLab merge requests and Forgejo pull requests with the Pi agent")
set(CPACK_PACKAGE_CONTACT ${ORVIK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The shared libraries' packages, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# npm installs the agent (share/orvik-review-agent/agent); the binary runs
# without it when PI_BINARY names another agent.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS npm)
set(CPACK_STRIP_FILES ON)
include(CPack)
