# Run by `cmake --install` before the files are copied: appends to
# TRACKLOOM_RECORD every folder of TRACKLOOM_FOLDERS (relative to the prefix),
# and every folder above it up to the prefix, that does not exist yet, so
# that cmake/uninstall.cmake removes the folders that the install made and
# none that was there before.
# Like install_manifest.txt, it lists the paths without DESTDIR.
foreach(folder IN LISTS TRACKLOOM_FOLDERS)
  set(path "${CMAKE_INSTALL_PREFIX}/${folder}")
  while(NOT EXISTS "$ENV{DESTDIR}${path}" AND NOT path STREQUAL CMAKE_INSTALL_PREFIX)
    file(APPEND "${TRACKLOOM_RECORD}" "${path}\n")
    cmake_path(GET path PARENT_PATH path)
  endwhile()
endforeach()
