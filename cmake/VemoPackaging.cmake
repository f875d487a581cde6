# What `cmake --install` puts beside the library and the host program (the
# CMake package, the pkg-config file, the man page, the bash completion, the
# documents), and the packages CPack makes of it: a .deb on Linux, a .zip on
# Windows. The version is project()'s.
include(CMakePackageConfigHelpers)

set(VEMO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# No mail reaches the project: the reserved top-level domain says so.
set(VEMO_MAINTAINER "vemostream developers <developers@vemostream.invalid>")
set(VEMO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemostream)

# The header's version macros are project()'s version: a header left behind
# by a version change stops the build here rather than telling hosts a
# version the library is not.
foreach(part MAJOR MINOR PATCH)
  file(STRINGS ${PROJECT_SOURCE_DIR}/include/vemostream.h found REGEX "^#define VEMOSTREAM_VERSION_${part} ")
  string(REGEX REPLACE "^#define VEMOSTREAM_VERSION_${part} +([0-9]+).*" "\\1" found "${found}")
  if(NOT found STREQUAL "${PROJECT_VERSION_${part}}")
    message(FATAL_ERROR "include/vemostream.h defines VEMOSTREAM_VERSION_${part} as \"${found}\", but the "
                        "project's version is ${PROJECT_VERSION}: give the header the project's numbers")
  endif()
endforeach()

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

# The Python package: beside the DLL on Windows (where it finds the DLL and
# the program), in Debian's own folder for modules of every Python 3 on Linux.
# A relative folder is taken under the prefix.
if(VEMO_WINDOWS)
  set(VEMO_PYTHON_DEFAULT_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(VEMO_PYTHON_DEFAULT_DIR lib/python3/dist-packages)
endif()
set(VEMO_PYTHON_INSTALL_DIR ${VEMO_PYTHON_DEFAULT_DIR} CACHE STRING
    "where cmake --install puts the Python package vemostream (a folder on the interpreter's path)")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/vemostream DESTINATION ${VEMO_PYTHON_INSTALL_DIR} COMPONENT Python
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)

# On Linux each Debian package has its own documents folder (Debian's policy
# asks every package for its copyright file and changelog); the README goes
# with the program, and with it what its links lead to: docs/ whole (the
# pages, their image and example world) and the two minimal hosts that
# docs/library.md links as ../examples/.
if(VEMO_WINDOWS)
  set(VEMO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vemostream)
else()
  set(VEMO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vemo-stream)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VEMO_DOC_DIR} COMPONENT Runtime)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${VEMO_DOC_DIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/examples/minimal_host.c ${PROJECT_SOURCE_DIR}/examples/minimal_host.py
        DESTINATION ${VEMO_DOC_DIR}/examples COMPONENT Runtime)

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
  # component -> the Debian package it becomes
  set(VEMO_DEB_PACKAGES Library libvemostream1 Development libvemostream-dev Runtime vemo-stream
                        Python python3-vemostream)
  list(LENGTH VEMO_DEB_PACKAGES count)
  math(EXPR last "${count} - 1")
  foreach(at RANGE 0 ${last} 2)
    math(EXPR next "${at} + 1")
    list(GET VEMO_DEB_PACKAGES ${at} component)
    list(GET VEMO_DEB_PACKAGES ${next} package)
    install(FILES ${VEMO_PACKAGING_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
  endforeach()
endif()

set(CPACK_PACKAGE_NAME vemostream)
set(CPACK_PACKAGE_VENDOR "vemostream developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEMO_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(VEMO_WINDOWS)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capture library for the VEMO PCIe data-capture board")
  set(CPACK_PACKAGE_FILE_NAME vemostream-${PROJECT_VERSION}-win64)
else()
  # Four packages as Debian splits a library: the shared library under its
  # SONAME's name, its development files, the program, the Python package.
  # No summary for all: each package's description begins with its own.
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Library Development Runtime Python)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(v "${PROJECT_VERSION}")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  # Depends from what the binaries link (dpkg-shlibdeps), a shlibs file for
  # packages built against this one, and ldconfig run on install and removal.
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # ldconfig through dpkg's trigger; the maintainer scripts, given so that
  # CPack writes no ldconfig call of its own, do nothing.
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${VEMO_PACKAGING_DIR}/deb/triggers ${VEMO_PACKAGING_DIR}/deb/postinst
                                                 ${VEMO_PACKAGING_DIR}/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "capture library for the VEMO PCIe data-capture board
The library records the board's continuous DMA stream to a raw file,
re-packing 8-, 10- or 16-bit samples on the way, and reports the board's
PCIe link. There is no kernel driver for Linux, so the library runs on its
simulated driver and board.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvemostream1 (= ${v})")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "capture library for the VEMO PCIe board - development files
The header of the library's four exports, its pkg-config file, its CMake
package and the link to build hosts against libvemostream1.")
  # The program loads the library by its SONAME at run time, which
  # dpkg-shlibdeps cannot see, so the library is named here.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libvemostream1 (= ${v})")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS bash-completion)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "record the VEMO PCIe capture board's stream to a file
vemo-stream records captures through libvemostream1, judges each by the
library's own report (data errors, failed writes, early stops) with an exit
status and a JSON line of figures, streams a capture to standard output,
and checks, inspects and converts capture files.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libvemostream1 (= ${v}), vemo-stream (= ${v})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-numpy)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-matplotlib)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${VEMO_PACKAGING_DIR}/deb/python3-vemostream/postinst
                                                ${VEMO_PACKAGING_DIR}/deb/python3-vemostream/prerm)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "VEMO PCIe capture board from Python 3
The vemostream package records captures judged as vemo-stream judges them,
reads a capture live into numpy, reads the capture files' layouts, writes
and reads SigMF recordings and draws a capture.")
endif()
include(CPack)
