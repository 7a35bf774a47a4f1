# Run by cpack after each generator (CPACK_POST_BUILD_SCRIPTS). CPack's
# .tar.gz and .zip take the files in the order that the file system lists
# them, which differs between file systems, under the owner of whoever
# builds, and the .zip at local times. This packs each of them again from
# the same staging folder: the entries in name order, owned by root, every
# one at SOURCE_DATE_EPOCH (set by cmake/cpack_generators.cmake), with no
# name or time in the gzip header, so that every build of one commit gives
# the same file. The .deb needs none of this: CPack sorts its entries, gives
# them to root and dates them by SOURCE_DATE_EPOCH itself.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    set(tools TAR GZIP)
  elseif(package MATCHES "\\.zip$")
    set(tools ZIP TOUCH)
  else()
    continue()
  endif()
  foreach(tool IN LISTS tools)
    if(NOT CPACK_TRACKLOOM_${tool})
      message(FATAL_ERROR "repack_archive.cmake: configuring found no ${tool} for ${package}")
    endif()
  endforeach()

  # Everything under the package's top folder, not the folder itself, as CPack
  # packs it; CMake sorts by bytes, whatever the locale.
  cmake_path(GET package PARENT_PATH staging)
  cmake_path(GET package FILENAME archive_name)
  string(REGEX REPLACE "\\.(tar\\.gz|zip)$" "" top "${archive_name}")
  if(NOT IS_DIRECTORY "${staging}/${top}")
    message(FATAL_ERROR "repack_archive.cmake: no folder ${staging}/${top} to pack")
  endif()
  file(GLOB_RECURSE entries RELATIVE "${staging}" LIST_DIRECTORIES true "${staging}/${top}/*")
  list(SORT entries)
  list(JOIN entries "\n" entry_lines)
  file(WRITE "${staging}/${archive_name}.entries" "${entry_lines}\n")
  file(REMOVE "${package}")

  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "repack_archive.cmake: SOURCE_DATE_EPOCH is \"${epoch}\", not a time")
  endif()
  if(package MATCHES "\\.tar\\.gz$")
    execute_process(
      COMMAND "${CPACK_TRACKLOOM_TAR}" --create --format=gnu --no-recursion
        "--files-from=${archive_name}.entries" --owner=root:0 --group=root:0 "--mtime=@${epoch}"
      COMMAND "${CPACK_TRACKLOOM_GZIP}" -9n
      OUTPUT_FILE "${package}"
      WORKING_DIRECTORY "${staging}"
      COMMAND_ERROR_IS_FATAL ANY)
  else()
    # zip takes each time from the file, as a local time, and -X leaves out
    # the owner and the exact times that it would add.
    execute_process(COMMAND "${CPACK_TRACKLOOM_TOUCH}" -d "@${epoch}" ${entries}
      WORKING_DIRECTORY "${staging}"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(
      COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC0 "${CPACK_TRACKLOOM_ZIP}" -X -q -@ "${package}"
      INPUT_FILE "${staging}/${archive_name}.entries"
      WORKING_DIRECTORY "${staging}"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
