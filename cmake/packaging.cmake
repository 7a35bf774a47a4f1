# Installing, and the packages of the installed tree: a .tar.gz and a .deb on
# Linux, a .zip for Windows. `cpack --preset release` or `cpack --preset
# windows` builds them.
#
# Three install components: "program" (bin/trackloom and bin/trackloom-read)
# and "docs" (the manual pages, LICENSE and CHANGELOG.md) make `cmake --install`, the .tar.gz and the
# .zip; the .deb takes "program" and "debian" instead, the forms that Debian
# asks for of the same documents (cmake/debian_files.cmake), which a plain
# install leaves out.
include(GNUInstallDirs)
install(TARGETS trackloom trackloom-read RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT program)
install(FILES docs/trackloom.1 docs/trackloom-read.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT docs)
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)

set(CPACK_PACKAGE_NAME trackloom)
set(CPACK_PACKAGE_VENDOR "Trackloom contributors")
set(CPACK_PACKAGE_CONTACT "Trackloom contributors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "Trackloom turns the image of an 80-cylinder, double-sided disk of
21 sectors of 256 bytes into the MFM bit-cell image that a floppy-drive
emulator serves to a computer in place of a real disk. trackloom-read reads
such an HFE file, once a computer has written to it, back into a DSK file,
and names every sector that did not survive.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_generators.cmake)

# Two builds of one commit give the same packages bit for bit: cpack dates
# every file by SOURCE_DATE_EPOCH, or else by the time of the last commit,
# which git tells (cmake/cpack_generators.cmake), and packs the .tar.gz and
# the .zip again in name order, owned by root (cmake/repack_archive.cmake).
find_program(TRACKLOOM_GIT git)
set(CPACK_TRACKLOOM_GIT "${TRACKLOOM_GIT}")
set(CPACK_TRACKLOOM_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repack_archive.cmake)

# Finds the tools that the package of GENERATOR needs and hands each one's
# path to cpack as CPACK_TRACKLOOM_<TOOL>. Without one of them that package
# is refused when it is packed, with the Debian packages that bring them,
# DEBIAN_PACKAGES (cmake/cpack_generators.cmake); the rest of the build
# needs none of them.
function(trackloom_package_tools generator debian_packages)
  set(missing "")
  foreach(tool IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "TRACKLOOM_${tool}" var)
    string(TOUPPER ${var} var)
    find_program(${var} ${tool})
    if(NOT ${var})
      list(APPEND missing ${tool})
    endif()
    set(CPACK_${var} "${${var}}" PARENT_SCOPE)
  endforeach()
  set(CPACK_TRACKLOOM_${generator}_MISSING "${missing}" PARENT_SCOPE)
  set(CPACK_TRACKLOOM_${generator}_INSTALL "${debian_packages}" PARENT_SCOPE)
endfunction()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  trackloom_package_tools(ZIP zip zip touch)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR TGZ DEB)
trackloom_package_tools(TGZ "tar gzip" tar gzip)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies are computed by dpkg-shlibdeps (package dpkg-dev),
# which CPack finds the binaries for with `file`; gzip compresses the Debian
# documents.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
trackloom_package_tools(DEB "dpkg-dev file gzip" dpkg-shlibdeps file gzip)

if(TRACKLOOM_GZIP)
  # Written when the component is installed, that is when the .deb is
  # packed, so that a plain build does not make them.
  set(debian_dir ${PROJECT_BINARY_DIR}/debian)
  set(debian_files_command
    "${CMAKE_COMMAND}"
    "-DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE"
    "-DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    "-DMANUAL=${PROJECT_SOURCE_DIR}/docs/trackloom.1"
    "-DREAD_MANUAL=${PROJECT_SOURCE_DIR}/docs/trackloom-read.1"
    "-DVERSION=${PROJECT_VERSION}"
    "-DMAINTAINER=${CPACK_PACKAGE_CONTACT}"
    "-DGZIP=${TRACKLOOM_GZIP}"
    "-DOUT_DIR=${debian_dir}"
    -P "${PROJECT_SOURCE_DIR}/cmake/debian_files.cmake")
  list(TRANSFORM debian_files_command REPLACE "(.+)" "\"\\1\"")
  list(JOIN debian_files_command " " debian_files_command)
  install(CODE "execute_process(COMMAND ${debian_files_command} COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${debian_dir}/trackloom.1.gz ${debian_dir}/trackloom-read.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  # lintian's leave, each with its reason: for the changelog's empty address
  # always, for a static program where it is one.
  file(READ cmake/lintian/changelog-address.overrides lintian_overrides)
  get_target_property(trackloom_link_options trackloom LINK_OPTIONS)
  if("-static" IN_LIST trackloom_link_options)
    file(READ cmake/lintian/static-program.overrides static_override)
    string(APPEND lintian_overrides "${static_override}")
  endif()
  file(WRITE ${debian_dir}/lintian-overrides "${lintian_overrides}")
  install(FILES ${debian_dir}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME trackloom
    COMPONENT debian EXCLUDE_FROM_ALL)
endif()
include(CPack)
