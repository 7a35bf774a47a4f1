# Read by cpack before each generator. The .tar.gz and the .zip hold the
# plain install; the .deb is put together from the components "program" and
# "debian" (cmake/packaging.cmake), as one package.
if(CPACK_TRACKLOOM_${CPACK_GENERATOR}_MISSING)
  list(JOIN CPACK_TRACKLOOM_${CPACK_GENERATOR}_MISSING ", " missing)
  message(FATAL_ERROR "The ${CPACK_GENERATOR} package needs ${missing}, which configuring did "
    "not find: apt-get install ${CPACK_TRACKLOOM_${CPACK_GENERATOR}_INSTALL}, then configure again")
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL program debian)
endif()

# Every time in the packages is SOURCE_DATE_EPOCH, as reproducible builds
# agree: CPack dates the files of the .deb by it, the strip of trackloom.exe
# writes it into the PE header, and cmake/repack_archive.cmake dates the
# .tar.gz and the .zip by it. Where it is not set, it is the time of the last
# commit, the same for every build of that commit; in a tree without git,
# 1980-01-01 00:00:00 UTC, the earliest time that a .zip can hold. It is set
# in the environment of cpack itself, which CPack, strip and the script read.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch 315532800)
  set(epoch_source "no commit found")
  if(CPACK_TRACKLOOM_GIT)
    execute_process(
      COMMAND "${CPACK_TRACKLOOM_GIT}" -C "${CPACK_TRACKLOOM_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE result ERROR_QUIET)
    if(result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(epoch ${commit_time})
      set(epoch_source "the last commit")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  message(STATUS "Packages dated SOURCE_DATE_EPOCH=${epoch}, ${epoch_source}")
elseif(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", "
    "not a number of seconds since 1970-01-01 00:00:00 UTC")
endif()
