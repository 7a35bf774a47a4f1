# The uninstall target: removes every file that install_manifest.txt in
# BUILD_DIR lists, then each folder that an install made (install_folders.txt,
# cmake/install_folders.cmake) where it is empty now, deepest first, each
# under DESTDIR as for the install. A file already gone is passed over; one
# that cannot be removed fails the target. The DESTDIR must be that of the
# install (install_destdir.txt): under another, or none, the same paths are
# another system's files, a distribution's package's say, and nothing is
# removed.
#
#   cmake --build build --target uninstall
cmake_minimum_required(VERSION 3.25)

set(manifest "${BUILD_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: no ${manifest}: nothing was installed from this build folder")
endif()

# "DESTDIR=/stage" or "no DESTDIR", for the messages.
function(describe_destdir destdir out)
  if(destdir STREQUAL "")
    set(${out} "no DESTDIR" PARENT_SCOPE)
  else()
    set(${out} "DESTDIR=${destdir}" PARENT_SCOPE)
  endif()
endfunction()
set(destdir_record "${BUILD_DIR}/install_destdir.txt")
if(NOT EXISTS "${destdir_record}")
  message(FATAL_ERROR "uninstall: ${BUILD_DIR} does not record under which DESTDIR it was "
    "installed: nothing removed; install it again, then uninstall")
endif()
file(READ "${destdir_record}" installed_destdir)
set(destdir "$ENV{DESTDIR}")
if(NOT destdir STREQUAL installed_destdir)
  describe_destdir("${installed_destdir}" installed)
  describe_destdir("${destdir}" given)
  message(FATAL_ERROR "uninstall: the last install from ${BUILD_DIR} was made with ${installed}, "
    "and this uninstall has ${given}: the files at those paths are not the ones it installed, "
    "and nothing is removed. Uninstall with ${installed}.")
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
