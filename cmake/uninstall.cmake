# The uninstall target: removes every file that install_manifest.txt in
# BUILD_DIR lists, then each folder that an install made (install_folders.txt,
# cmake/install_folders.cmake) where it is empty now, deepest first, each
# under DESTDIR as for the install. A file already gone is passed over; one
# that cannot be removed fails the target.
#
#   cmake --build build --target uninstall
cmake_minimum_required(VERSION 3.25)

set(manifest "${BUILD_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: no ${manifest}: nothing was installed from this build folder")
endif()
file(STRINGS "${manifest}" files)
list(TRANSFORM files PREPEND "$ENV{DESTDIR}")
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "uninstall: could not remove ${file}")
    endif()
  endif()
endforeach()

set(record "${BUILD_DIR}/install_folders.txt")
if(EXISTS "${record}")
  file(STRINGS "${record}" folders)
  list(REMOVE_DUPLICATES folders)
  list(TRANSFORM folders PREPEND "$ENV{DESTDIR}")
  # A folder's path is longer than that of every folder above it.
  list(SORT folders ORDER DESCENDING)
  foreach(folder IN LISTS folders)
    file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(IS_DIRECTORY "${folder}" AND left STREQUAL "")
      message(STATUS "Removing ${folder}/")
      # Empty, as just seen: REMOVE_RECURSE is the call that removes a folder.
      file(REMOVE_RECURSE "${folder}")
    endif()
  endforeach()
  file(REMOVE "${record}")
endif()
