# What the Debian package installs, and how CPack makes it (cpack -G DEB from the
# build folder; scripts/package.sh does the whole thing). Only the program a user
# runs is installed: no tests, no libraries, no headers.
include(GNUInstallDirs)

set(VEYRA_APP_ID org.veyra_assistant.VeyraAssistant)
string(REGEX REPLACE "^v" "" VEYRA_VERSION_PLAIN "${VEYRA_VERSION}")
string(REGEX MATCH "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" VEYRA_RELEASE_DATE "${VEYRA_BUILD_TIME}")
if(NOT VEYRA_RELEASE_DATE)
  string(TIMESTAMP VEYRA_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)

if(TARGET veyra-assistant)
  install(TARGETS veyra-assistant RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET veyra-cli)
  install(TARGETS veyra-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${pkg_src}/linux/${VEYRA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${pkg_src}/linux/${VEYRA_APP_ID}.metainfo.xml ${pkg_out}/${VEYRA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${pkg_out}/${VEYRA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${pkg_src}/icons/veyra-assistant.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 32 48 64 128 256)
  install(FILES ${pkg_src}/icons/veyra-assistant-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME veyra-assistant.png)
endforeach()

# The copyright file carries the notices of what is compiled in; the font's licence
# text comes from the npm package the font itself comes from.
set(ofl_file ${CMAKE_SOURCE_DIR}/node_modules/@fontsource/ibm-plex-sans/LICENSE)
set(OFL_TEXT " The licence text is in the IBM Plex fonts' own package.")
if(EXISTS ${ofl_file})
  file(STRINGS ${ofl_file} ofl_lines)
  set(OFL_TEXT "")
  foreach(line IN LISTS ofl_lines)
    string(STRIP "${line}" stripped)
    if(stripped STREQUAL "")
      string(APPEND OFL_TEXT " .\n")
    else()
      string(APPEND OFL_TEXT " ${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n$" "" OFL_TEXT "${OFL_TEXT}")
endif()
configure_file(${pkg_src}/linux/copyright.in ${pkg_out}/copyright @ONLY)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/veyra-assistant)
install(FILES ${pkg_out}/copyright DESTINATION ${doc_dir})
# Debian wants a compressed changelog and a manual page; gzip -n keeps them reproducible.
execute_process(COMMAND date -u -R -d "${VEYRA_RELEASE_DATE}" OUTPUT_VARIABLE VEYRA_RELEASE_DATE_RFC OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${pkg_src}/linux/changelog.in ${pkg_out}/changelog @ONLY)
configure_file(${pkg_src}/linux/veyra-assistant.1.in ${pkg_out}/veyra-assistant.1 @ONLY)
foreach(f changelog veyra-assistant.1)
  add_custom_command(OUTPUT ${pkg_out}/${f}.gz
    COMMAND gzip -9nc ${pkg_out}/${f} > ${pkg_out}/${f}.gz
    DEPENDS ${pkg_out}/${f} VERBATIM)
endforeach()
add_custom_target(veyra_package_docs ALL DEPENDS ${pkg_out}/changelog.gz ${pkg_out}/veyra-assistant.1.gz)
install(FILES ${pkg_out}/changelog.gz DESTINATION ${doc_dir})
install(FILES ${pkg_out}/veyra-assistant.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veyra-assistant)
set(CPACK_PACKAGE_VERSION ${VEYRA_VERSION_PLAIN})
set(CPACK_PACKAGE_VENDOR "Veyra Assistant developers")
set(CPACK_PACKAGE_CONTACT "Veyra Assistant developers <veyra-assistant@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintenance tool for reMarkable e-paper tablets")
set(CPACK_PACKAGE_INSTALL_DIRECTORY veyra-assistant)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/veyra-assistant/veyra")
# CPack puts the summary first; this is the extended text after it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Veyra Assistant installs, updates, removes and rescues software on
reMarkable e-paper tablets (reMarkable 2, Paper Pro, Paper Pro Move) over
the tablet's USB network link: Veyra (translations, an input method, a home
screen, an app catalog), a single-slot Android system on the Paper Pro Move,
the repair of a tablet that no longer boots, and a diagnostics report with
secrets masked.")
# Libraries come from dpkg-shlibdeps; Qt's platform plugins (loaded at run time,
# so no linker sees them) and a font with Chinese glyphs (the page is Chinese first;
# a fresh system without one shows boxes) are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
