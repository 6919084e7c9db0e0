# Install layout and the Debian package `backhaul` (scripts/package.sh builds it).
#
# The programs read patch.ini beside their real executable, following links, so they live in
# /usr/lib/backhaul with links from /usr/bin, and /usr/lib/backhaul/patch.ini is a link to the
# conffile /etc/backhaul/patch.ini: configuration stays under /etc, none goes into /usr/bin.
include(GNUInstallDirs)

set(BACKHAUL_PROGRAM_DIR lib/backhaul) # relative to the prefix, /usr in the package
set(BACKHAUL_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/backhaul)
set(BACKHAUL_XDG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/backhaul)
set(dist ${PROJECT_SOURCE_DIR}/dist)
set(staged ${PROJECT_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${staged})

install(TARGETS fetchback swapback RUNTIME DESTINATION ${BACKHAUL_PROGRAM_DIR})

# Links made here and installed as links. /usr/bin and /usr/lib share the top folder /usr,
# so that link is relative; the one into /etc is absolute (Debian policy 10.5).
foreach(program IN ITEMS fetchback swapback)
  file(CREATE_LINK ../${BACKHAUL_PROGRAM_DIR}/${program} ${staged}/${program} SYMBOLIC)
  install(FILES ${staged}/${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
file(CREATE_LINK ${BACKHAUL_CONFIG_DIR}/patch.ini ${staged}/patch.ini SYMBOLIC)
install(FILES ${staged}/patch.ini DESTINATION ${BACKHAUL_PROGRAM_DIR})

install(FILES ${dist}/patch.ini DESTINATION ${BACKHAUL_CONFIG_DIR})
install(FILES ${dist}/aliases.ini DESTINATION ${BACKHAUL_XDG_DIR})
install(FILES ${dist}/fetchback.desktop ${dist}/swapback.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${dist}/backhaul.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page names the version it describes.
configure_file(${dist}/backhaul.1 ${staged}/fetchback.1 @ONLY)

# Debian ships manual pages and changelogs compressed with gzip -9n (no name, no time stamp),
# so the package is the same from one build to the next.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/backhaul)
foreach(source IN ITEMS ${staged}/fetchback.1 ${dist}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${staged}/${name}.gz
    COMMAND ${GZIP_EXECUTABLE} -9n -c ${source} > ${staged}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND compressed ${staged}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
file(CREATE_LINK fetchback.1.gz ${staged}/swapback.1.gz SYMBOLIC)
install(FILES ${staged}/fetchback.1.gz ${staged}/swapback.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${staged}/changelog.gz ${dist}/copyright DESTINATION ${docdir})

# The changelog's newest entry names the version the package carries.
file(STRINGS ${dist}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^backhaul \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "dist/changelog: the newest entry is not version ${PROJECT_VERSION}: ${newest}")
endif()

# --- The package --------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME backhaul)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "restore the current archive of a networked record store")
# CPack puts the summary first; this is the extended description after it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Two one-shot desktop programs, fetchback and swapback, read which archive
the archive disk holds now, move every record folder of that archive back
to the base disk and update the SQL catalogue (SQLite, Firebird,
PostgreSQL or ODBC). A record is never lost, whenever a run is stopped:
its files are copied, flushed and proven before the catalogue names the
copy, and a later run finishes what an interrupted one left.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(BACKHAUL_MAINTAINER "Backhaul developers <backhaul@example.org>" CACHE STRING
    "The package's Maintainer field; dist/changelog names the same person")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BACKHAUL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Qt libraries come from dpkg-shlibdeps; the drivers and the platform plugins are loaded
# at run time, so they are named here: SQLite is the default catalogue, the servers optional.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6sql6-ibase, libqt6sql6-psql, libqt6sql6-odbc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsqliteodbc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${dist}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
