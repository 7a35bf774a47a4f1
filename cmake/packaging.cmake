# Installing, and the packages of the installed tree: a .tar.gz and a .deb on
# Linux, a .zip for Windows. `cpack --preset release` or `cpack --preset
# windows` builds them.
#
# Three install components: "program" (bin/trackloom and bin/trackloom-read)
# and "docs" (the manual pages, LICENSE and CHANGELOG.md; in the .zip the
# pages as HTML and the files for Windows users) make `cmake --install`, the
# .tar.gz and the .zip; the .deb takes "program" and "debian" instead, the forms that Debian
# asks for of the same documents (cmake/debian_files.cmake), which a plain
# install leaves out.
include(GNUInstallDirs)

# The manual pages, one for each program; every package and the tests take
# them from this list.
set(TRACKLOOM_MANUAL_PAGES docs/trackloom.1 docs/trackloom-read.1)

# The files of the .zip for Windows users, with Windows line ends: the batch
# files on which disks and HFE files are dropped, and a README.txt. A native build makes
# them too, for the test that runs the batch file under wine.
set(TRACKLOOM_WINDOWS_FILES "")
foreach(file "README.txt" "Convert dropped disks.bat" "Read back dropped disks.bat")
  configure_file("windows/${file}" "windows/${file}" @ONLY NEWLINE_STYLE CRLF)
  list(APPEND TRACKLOOM_WINDOWS_FILES "${PROJECT_BINARY_DIR}/windows/${file}")
endforeach()
# The licence and the changelog, which every package carries, take Windows
# line ends in the .zip too: Notepad before Windows 10 version 1809 shows a
# file of bare line feeds as one long line. They are copied as they are, with
# no @VARIABLE@ replaced, whatever a later entry of the changelog holds.
set(TRACKLOOM_TEXT_DIR "${PROJECT_SOURCE_DIR}")
if(WIN32)
  set(TRACKLOOM_TEXT_DIR "${PROJECT_BINARY_DIR}/windows/doc")
  foreach(file LICENSE CHANGELOG.md)
    file(READ "${PROJECT_SOURCE_DIR}/${file}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${TRACKLOOM_TEXT_DIR}/${file}" "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${file}")
  endforeach()
endif()

# Records, before anything is installed, the folders under the prefix that
# the install is about to make and the DESTDIR it installs under
# (cmake/install_folders.cmake), so that the uninstall target removes those
# folders and no folder that was there before, and only under that DESTDIR.
install(CODE "set(TRACKLOOM_FOLDERS \"${CMAKE_INSTALL_BINDIR};${CMAKE_INSTALL_MANDIR}/man1;${CMAKE_INSTALL_DOCDIR};${CMAKE_INSTALL_DATADIR}/trackloom\")
  set(TRACKLOOM_RECORD \"${PROJECT_BINARY_DIR}/install_folders.txt\")
  set(TRACKLOOM_DESTDIR_RECORD \"${PROJECT_BINARY_DIR}/install_destdir.txt\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_folders.cmake\")" COMPONENT program)

install(TARGETS trackloom trackloom-read RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT program)
if(WIN32)
  # Windows has no reader of roff: the .zip carries the pages as HTML, made
  # when the package is packed and dated by SOURCE_DATE_EPOCH, which groff
  # honours, and the files for Windows users at its top. The register
  # windows makes them the pages for Windows users: their WINDOWS section
  # first, and cmd in the examples.
  find_program(TRACKLOOM_GROFF groff)
  if(NOT TRACKLOOM_GROFF)
    message(FATAL_ERROR "The Windows build makes HTML manual pages with groff: apt-get install groff")
  endif()
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/html)
  foreach(page IN LISTS TRACKLOOM_MANUAL_PAGES)
    cmake_path(GET page FILENAME name)
    set(html ${PROJECT_BINARY_DIR}/html/${name}.html)
    install(CODE "execute_process(
      COMMAND \"${TRACKLOOM_GROFF}\" -mandoc -Thtml -rwindows=1 \"${PROJECT_SOURCE_DIR}/${page}\"
      OUTPUT_FILE \"${html}\" WORKING_DIRECTORY \"${PROJECT_BINARY_DIR}/html\"
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT docs)
    install(FILES ${html} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
  endforeach()
  install(FILES ${TRACKLOOM_WINDOWS_FILES} DESTINATION . COMPONENT docs)
else()
  install(FILES ${TRACKLOOM_MANUAL_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docs)
endif()
install(FILES ${TRACKLOOM_TEXT_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)

# The offline page, trackloom.html, which only the web build can make
# (web/page.cmake): the other builds take it from out/web, which
# tools/check.sh builds before them, and tools/check_packages.sh fails a
# package without it. It goes beside README.txt in the .zip, and under
# share/trackloom with the programs elsewhere, the .deb too.
set(TRACKLOOM_OFFLINE_PAGE "${PROJECT_SOURCE_DIR}/out/web/web/trackloom.html" CACHE FILEPATH
  "The offline page of the web build that the packages carry")
if(EXISTS "${TRACKLOOM_OFFLINE_PAGE}" AND NOT EMSCRIPTEN)
  if(WIN32)
    install(FILES "${TRACKLOOM_OFFLINE_PAGE}" DESTINATION . COMPONENT docs)
  else()
    install(FILES "${TRACKLOOM_OFFLINE_PAGE}" DESTINATION ${CMAKE_INSTALL_DATADIR}/trackloom
      COMPONENT program)
  endif()
elseif(NOT EMSCRIPTEN)
  message(NOTICE "${TRACKLOOM_OFFLINE_PAGE} not found: the packages go without the offline "
    "page. To add it: cmake --workflow --preset web, then configure again.")
endif()
# A distribution's package, installed under /usr, carries the licence in its
# own form (Debian's copyright file, which the .deb of cmake/debian_files.cmake
# holds), and a second copy of it is a fault there; every other install
# carries LICENSE. The prefix is known only when installing.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL \"${TRACKLOOM_TEXT_DIR}/LICENSE\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  endif()" COMPONENT docs)

# Removes what the last install listed in install_manifest.txt, then the
# folders that it made (install_folders.txt) where they are empty now, under
# the DESTDIR of that install (install_destdir.txt) and no other.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing the installed files")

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
  # The pages reach the script as one argument, separated by commas.
  list(TRANSFORM TRACKLOOM_MANUAL_PAGES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE manual_paths)
  list(JOIN manual_paths "," manual_paths)
  list(TRANSFORM TRACKLOOM_MANUAL_PAGES REPLACE "^.*/(.*)$" "${debian_dir}/\\1.gz"
    OUTPUT_VARIABLE manual_gz)
  set(debian_files_command
    "${CMAKE_COMMAND}"
    "-DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE"
    "-DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    "-DMANUALS=${manual_paths}"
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
  install(FILES ${manual_gz}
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
