# Installing and packaging. `cmake --install` lays the program out the way a Debian system
# expects (program, dashboard, desktop entry, icons, manual page, copyright and changelog), and
# CPack's DEB generator turns that layout into tavrin_<version>-<release>_<arch>.deb
# (`make package`, from the release build).
include(GNUInstallDirs)

install(TARGETS tavrin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tavrin-media-worker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tavrin)

# The dashboard is a separate bundle built by npm (scripts/build-dashboard); the program finds it
# at ../share/tavrin/web-dist from its own folder.
set(tavrin_web_dist ${CMAKE_SOURCE_DIR}/packages/web/dist)
install(CODE "
  if(NOT EXISTS \"${tavrin_web_dist}/index.html\")
    message(FATAL_ERROR \"The dashboard is not built: run scripts/build-dashboard first\")
  endif()")
install(DIRECTORY ${tavrin_web_dist}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin/web-dist)
# The browser extension's zip, when it has been built.
install(FILES ${CMAKE_SOURCE_DIR}/build/tavrin-extension.zip
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin OPTIONAL)

install(FILES ${CMAKE_SOURCE_DIR}/resources/tavrin.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Drawn by resources/draw_icons.py.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The manual page, written from --help and --version plus the sections of tavrin.1.include.
find_program(HELP2MAN_EXECUTABLE help2man)
if(HELP2MAN_EXECUTABLE)
  set(tavrin_man ${CMAKE_BINARY_DIR}/packaging/tavrin.1)
  add_custom_command(
    OUTPUT ${tavrin_man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${HELP2MAN_EXECUTABLE} --no-info --section=1
            "--name=desktop asset library that lives in the tray"
            --include=${CMAKE_SOURCE_DIR}/packaging/debian/tavrin.1.include
            --output=${tavrin_man} $<TARGET_FILE:tavrin>
    COMMAND gzip -9nf ${tavrin_man}
    DEPENDS tavrin ${CMAKE_SOURCE_DIR}/packaging/debian/tavrin.1.include
    VERBATIM)
  add_custom_target(tavrin_man ALL DEPENDS ${tavrin_man}.gz)
  install(FILES ${tavrin_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no manual page (scripts/install-deps package installs it)")
endif()

# Debian's copyright and changelog files.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(TAVRIN_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.Debian.in
               ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  VERBATIM)
add_custom_target(tavrin_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VENDOR "The Tavrin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop asset library that lives in the tray")
# The long description, wrapped as Debian's control file wants it (CPack keeps the lines as they
# are).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Tavrin collects pictures, SVG drawings, PDFs and videos into one library"
  "folder. Every file dropped into its inbox becomes a catalogued asset with a"
  "thumbnail, dimensions and a colour palette; a local Ollama-compatible model"
  "server describes and tags it, and an embedding model makes the library"
  "searchable by meaning."
  ""
  "A web dashboard served on the loopback interface browses, searches and"
  "edits the library; a settings window chooses the models and turns launch at"
  "login on or off.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Tavrin developers <tavrin@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The runtime libraries the program links, as dpkg-shlibdeps finds them, and the two it loads
# itself when first needed (WebKitGTK for a window, libavdevice for a video), which
# dpkg-shlibdeps cannot see; nothing else.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0, libavdevice59")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
