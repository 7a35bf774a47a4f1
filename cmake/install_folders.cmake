# Run by `cmake --install` before the files are copied: appends to
# TRACKLOOM_RECORD every folder of TRACKLOOM_FOLDERS (relative to the prefix),
# and every folder above it up to the prefix, that does not exist yet, so
# that cmake/uninstall.cmake removes the folders that the install made and
# none that was there before. Like install_manifest.txt, it lists the paths
# without DESTDIR; the DESTDIR of the install goes to
# TRACKLOOM_DESTDIR_RECORD, and an install under another DESTDIR than the
# last starts the folder record afresh.
#
# CPack installs each component on its own into a staging folder, with a
# manifest of its own that the uninstall target does not read; such an
# install records nothing.
if(CMAKE_INSTALL_COMPONENT)
  return()
endif()
set(destdir "$ENV{DESTDIR}")
set(last_destdir "(none)")
if(EXISTS "${TRACKLOOM_DESTDIR_RECORD}")
  file(READ "${TRACKLOOM_DESTDIR_RECORD}" last_destdir)
endif()
if(NOT last_destdir STREQUAL destdir)
  file(REMOVE "${TRACKLOOM_RECORD}")
endif()
file(WRITE "${TRACKLOOM_DESTDIR_RECORD}" "${destdir}")
foreach(folder IN LISTS TRACKLOOM_FOLDERS)
  set(path "${CMAKE_INSTALL_PREFIX}/${folder}")
  while(NOT EXISTS "$ENV{DESTDIR}${path}" AND NOT path STREQUAL CMAKE_INSTALL_PREFIX)
    file(APPEND "${TRACKLOOM_RECORD}" "${path}\n")
    cmake_path(GET path PARENT_PATH path)
  endwhile()
endforeach()
