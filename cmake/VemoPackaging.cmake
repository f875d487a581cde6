# What `cmake --install` puts beside the library and the host program (the
# CMake package, the pkg-config file, the man page, the bash completion, the
# documents), and the packages CPack makes of it: a .deb on Linux, a .zip on
# Windows. The version is project()'s.
include(CMakePackageConfigHelpers)

set(VEMO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# No mail reaches the project: the reserved top-level domain says so.
set(VEMO_MAINTAINER "vemostream developers <developers@vemostream.invalid>")
set(VEMO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemostream)

install(EXPORT vemostreamTargets NAMESPACE vemostream:: DESTINATION ${VEMO_CMAKE_PACKAGE_DIR}
        COMPONENT Development)
configure_package_config_file(${VEMO_PACKAGING_DIR}/vemostreamConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/vemostreamConfig.cmake INSTALL_DESTINATION ${VEMO_CMAKE_PACKAGE_DIR})
# A new major version changes the four exports incompatibly, as the SONAME says.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/vemostreamConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/vemostreamConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/vemostreamConfigVersion.cmake
        DESTINATION ${VEMO_CMAKE_PACKAGE_DIR} COMPONENT Development)

file(RELATIVE_PATH VEMO_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" VEMO_PC_TO_PREFIX "${VEMO_PC_TO_PREFIX}")
configure_file(${VEMO_PACKAGING_DIR}/vemostream.pc.in ${PROJECT_BINARY_DIR}/packaging/vemostream.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/vemostream.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)

set(VEMO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vemostream)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VEMO_DOC_DIR} COMPONENT Runtime)

if(NOT VEMO_WINDOWS)
  # The man page compressed as Debian's policy asks (-n: no name or time in
  # it, so the same source gives the same file).
  configure_file(${VEMO_PACKAGING_DIR}/vemo-stream.1.in ${PROJECT_BINARY_DIR}/packaging/vemo-stream.1 @ONLY)
  find_program(VEMO_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/vemo-stream.1.gz
    COMMAND ${VEMO_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/packaging/vemo-stream.1
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/vemo-stream.1 VERBATIM)
  add_custom_target(vemo_man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/vemo-stream.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/vemo-stream.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT Runtime)
  install(FILES ${VEMO_PACKAGING_DIR}/vemo-stream.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME vemo-stream COMPONENT Runtime)
  # Debian's policy: the copyright file, and a changelog naming this version.
  configure_file(${VEMO_PACKAGING_DIR}/deb/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${VEMO_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/packaging/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
  add_custom_target(vemo_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${VEMO_PACKAGING_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${VEMO_DOC_DIR} COMPONENT Runtime)
endif()

set(CPACK_PACKAGE_NAME vemostream)
set(CPACK_PACKAGE_VENDOR "vemostream developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capture library for the VEMO PCIe data-capture board")
set(CPACK_PACKAGE_CONTACT "${VEMO_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(VEMO_WINDOWS)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vemostream-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Depends from what the binaries link (dpkg-shlibdeps), a shlibs file for
  # packages built against this one, and ldconfig run on install and removal.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # ldconfig through dpkg's trigger; the maintainer scripts, given so that
  # CPack writes no ldconfig call of its own, do nothing.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VEMO_PACKAGING_DIR}/deb/triggers ${VEMO_PACKAGING_DIR}/deb/postinst
                                         ${VEMO_PACKAGING_DIR}/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The library records the board's continuous DMA stream to a raw file,
re-packing 8-, 10- or 16-bit samples on the way, and reports the board's
PCIe link. There is no kernel driver for Linux, so the library runs on its
simulated driver and board. The package holds the library, its header,
its pkg-config file and CMake package, and the host program vemo-stream.")
endif()
include(CPack)
