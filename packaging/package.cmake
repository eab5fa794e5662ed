# The manual pages, the AppStream metadata, the package's documents, and `make deb`'s Debian
# package through CPack (scripts/make-deb.sh runs it).
set(QUILLMAR_MAINTAINER "Quillmar maintainers <maintainers@quillmar.invalid>" CACHE STRING
    "the package's maintainer, as Debian's control file writes it")
set(QUILLMAR_SCREENSHOT_URL "https://quillmar.invalid/screenshots/contact-sheet.png" CACHE STRING
    "where the AppStream metadata says the disk's screenshot is published (the package also ships it)")

set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PACKAGING_OUT})

# Manual pages and the changelog gzipped as Debian keeps them (-n: no name or time inside).
set(man_pages quillmar.6 quillmar-sim.6 quillmar-dat.1)
set(gzipped)
foreach(page ${man_pages})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  add_custom_command(
    OUTPUT ${PACKAGING_OUT}/${page}.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/man/${page} > ${PACKAGING_OUT}/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}
    VERBATIM)
  list(APPEND gzipped ${PACKAGING_OUT}/${page}.gz)
  install(FILES ${PACKAGING_OUT}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/changelog.gz
  COMMAND gzip -9n -c ${PACKAGING_OUT}/changelog > ${PACKAGING_OUT}/changelog.gz
  DEPENDS ${PACKAGING_OUT}/changelog
  VERBATIM)
list(APPEND gzipped ${PACKAGING_OUT}/changelog.gz)
add_custom_target(package_docs ALL DEPENDS ${gzipped})

configure_file(${PROJECT_SOURCE_DIR}/assets/quillmar.metainfo.xml ${PACKAGING_OUT}/quillmar.metainfo.xml @ONLY)
install(FILES ${PACKAGING_OUT}/quillmar.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/docs/contact-sheet.png DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmar
        RENAME screenshot.png)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PACKAGING_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILLMAR_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quillmar_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLMAR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the dependencies, from what the programs link
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "music disk with six tracker songs and an intro
Quillmar is a music disk by Zelkhamora: a self-running presentation that
plays six tracker songs, framed by an intro in time with its music, and lets
you choose among them in a window, with the device menu and the closing text
in the terminal.
.
The package holds the disk itself (quillmar), the same disk on a simulated PC
that records pictures, sound and video without a screen (quillmar-sim), and
the tool that builds and checks the disk's resource file (quillmar-dat).")
include(CPack)
