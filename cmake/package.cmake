# The Debian package, made by `cpack -G DEB` in a build tree (scripts/package.sh): the service
# and the simulator in /usr/bin, the systemd unit, the settings file as a conffile, and the
# README with the copyright file and changelog in /usr/share/doc/callbridge, manual pages made
# from the programs' --help, and lintian's overrides.

set(CB_PACKAGE_MAINTAINER "callbridge developers <callbridge@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

# The settings file is written from the service's own table of settings.
add_executable(settings_env packaging/settings_env.cpp)
target_link_libraries(settings_env PRIVATE core)
set(CB_ENV_FILE ${CMAKE_BINARY_DIR}/packaging/callbridge.env)
add_custom_command(OUTPUT ${CB_ENV_FILE}
  COMMAND settings_env > ${CB_ENV_FILE}
  DEPENDS settings_env
  VERBATIM)

# The changelog, compressed without a name or time stamp in the gzip header, as Debian wants.
string(TIMESTAMP CB_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(CB_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${CB_CHANGELOG}
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CB_CHANGELOG}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
# Manual pages from --help, by help2man (with the package's version rather than the revision,
# which would change them with every commit).
set(CB_MAN_PAGES)
set(CB_MAN_NAME_callbridge "places PBX calls joined to an AI voice agent")
set(CB_MAN_NAME_pbxsim "simulates a PBX for callbridge")
foreach(program callbridge pbxsim)
  set(page ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND help2man --no-info --version-string=${PROJECT_VERSION}
            "--name=${CB_MAN_NAME_${program}}"
            --output=${CMAKE_BINARY_DIR}/packaging/${program}.1 $<TARGET_FILE:${program}>
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${program}.1
    DEPENDS ${program}
    VERBATIM)
  list(APPEND CB_MAN_PAGES ${page})
endforeach()
# Not part of "all", so that a build without help2man works; scripts/package.sh builds it.
add_custom_target(package_files DEPENDS ${CB_ENV_FILE} ${CB_CHANGELOG} ${CB_MAN_PAGES})

install(TARGETS callbridge pbxsim RUNTIME DESTINATION bin)
# Debian 12 keeps the units of packages in /lib/systemd/system.
install(FILES packaging/callbridge.service DESTINATION /lib/systemd/system)
# Read by systemd (root) before the service starts, never by the service's own user.
install(FILES ${CB_ENV_FILE} DESTINATION /etc/callbridge
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES README.md packaging/copyright ${CB_CHANGELOG} DESTINATION share/doc/callbridge)
# The pages the README links to, beside it as in the source tree, so that its links hold in the
# installed copy too.
set(CB_DOC_PAGES api.md architecture.md benchmarks.md configuration.md development.md operations.md
    openapi.yaml)
list(TRANSFORM CB_DOC_PAGES PREPEND docs/)
install(FILES ${CB_DOC_PAGES} DESTINATION share/doc/callbridge/docs)
install(FILES ${CB_MAN_PAGES} DESTINATION share/man/man1)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides
        RENAME callbridge)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME callbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "places PBX calls joined to an AI voice agent")
set(CPACK_PACKAGE_DESCRIPTION
    "A long-lived service that places outbound calls from a PBX to phone
extensions and joins each answered call to an AI voice agent. Clients ask for
calls over an HTTP/JSON control API; the service drives the PBX through its
REST interface and follows it through its event WebSocket. The package holds
the service with its systemd unit and settings file, and pbxsim, a simulator
of the PBX for trying the service without one.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CB_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
