# What `cpack` puts into korvo_<version>_<arch>.deb (scripts/package runs it):
# the server, its working directory /usr/share/korvo (the public assets, the
# schema and the seed), the settings file as a conffile, the systemd unit,
# the manual page, the copyright and the changelog. Depends comes from the
# binary's shared libraries (dpkg-shlibdeps).
include(GNUInstallDirs)

set(KORVO_PACKAGE_VERSION "${KORVO_VERSION}")
if(KORVO_PACKAGE_VERSION STREQUAL "")
  set(KORVO_PACKAGE_VERSION "0.0.0")
endif()
string(TIMESTAMP KORVO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(packaging ${CMAKE_SOURCE_DIR}/packaging)
set(staged ${CMAKE_BINARY_DIR}/packaging)

# The settings file: .env.example's settings under a header of its own.
file(READ ${CMAKE_SOURCE_DIR}/.env.example example)
string(FIND "${example}" "\n\n" headerEnd)
math(EXPR headerEnd "${headerEnd} + 1")
string(SUBSTRING "${example}" ${headerEnd} -1 settings)
file(WRITE ${staged}/korvo.env
  "# Settings of the korvo service, read by systemd (EnvironmentFile= of\n"
  "# korvo.service) as NAME=VALUE lines. Every setting is shown with its\n"
  "# default, commented out: remove the \"# \" in front of one to change it,\n"
  "# then run \"korvo -check\" with these settings and restart the service\n"
  "# (see /usr/share/doc/korvo/README.md.gz). Readable by root and the group\n"
  "# korvo only: it holds the database password and the signing key.\n"
  "${settings}")

configure_file(${packaging}/changelog.in ${staged}/changelog @ONLY)
foreach(doc changelog korvo.1)
  set(source ${staged}/${doc})
  if(doc STREQUAL "korvo.1")
    set(source ${packaging}/${doc})
  endif()
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${staged}/${doc}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/README.md OUTPUT_FILE ${staged}/README.md.gz
                COMMAND_ERROR_IS_FATAL ANY)

set(doc ${CMAKE_INSTALL_DATADIR}/doc/korvo)
install(TARGETS korvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/public DESTINATION ${CMAKE_INSTALL_DATADIR}/korvo/assets)
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql ${CMAKE_SOURCE_DIR}/db/seed.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/korvo)
install(FILES ${staged}/korvo.env DESTINATION /etc/korvo PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${packaging}/korvo.service DESTINATION /lib/systemd/system)
install(FILES ${staged}/korvo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging}/copyright DESTINATION ${doc})
install(FILES ${staged}/changelog.gz ${staged}/README.md.gz DESTINATION ${doc})
install(FILES ${packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME korvo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvo)
set(CPACK_PACKAGE_VERSION "${KORVO_PACKAGE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "korvo maintainers <korvo@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP back end of a shop's back office")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "One long-running server that answers the back-office front end's JSON
requests, keeps accounts, languages and interface translations in MariaDB,
edits the shop's product texts, sends transactional e-mail over SMTP and
serves the front end's built files. Runs as the systemd service korvo.")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.com/korvo")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/conffiles ${packaging}/postinst ${packaging}/prerm ${packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
