# Read by cpack before each generator. The .tar.gz and the .zip hold the
# plain install; the .deb is put together from the components "program" and
# "debian" (cmake/packaging.cmake), as one package.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(CPACK_TRACKLOOM_DEB_MISSING)
    list(JOIN CPACK_TRACKLOOM_DEB_MISSING ", " missing)
    message(FATAL_ERROR "The .deb needs ${missing}, which configuring did not find: "
      "apt-get install dpkg-dev file gzip, then configure again")
  endif()
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL program debian)
endif()
