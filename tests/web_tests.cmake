# The web build's tests: those of TRACKLOOM_STAGE_TESTS, compiled to
# WebAssembly and run under Node, the emulator that Emscripten's toolchain
# file gives CTest. Debian's libgtest-dev is built for the host only, so
# GoogleTest is compiled here from the sources that Debian's googletest
# package installs; nothing is fetched.
set(TRACKLOOM_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
  "The GoogleTest sources that the web build compiles (Debian package googletest)")
if(NOT EXISTS "${TRACKLOOM_GOOGLETEST_SOURCE}/CMakeLists.txt")
  set(missing "GoogleTest's sources not found in ${TRACKLOOM_GOOGLETEST_SOURCE}: ")
  if(TRACKLOOM_REQUIRE_TESTS)
    message(FATAL_ERROR "${missing}apt-get install googletest")
  endif()
  message(NOTICE "${missing}the tests are left out. "
    "To build them: apt-get install googletest, then configure again.")
  return()
endif()
# GoogleTest's own options: no gMock, nothing installed, and no threads,
# which a module without shared memory does not have.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${TRACKLOOM_GOOGLETEST_SOURCE} googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
# emcmake gives the tests' Node --experimental-wasm-threads, which Node 20
# refuses as a bad option; these tests start no thread.
list(REMOVE_ITEM CMAKE_CROSSCOMPILING_EMULATOR --experimental-wasm-threads)

# The rules of replacing a file are platform-free and tested here, though
# the module has no file to replace.
add_executable(trackloom_tests ${TRACKLOOM_STAGE_TESTS}
  ${PROJECT_SOURCE_DIR}/platform/replace_rules.cc)
target_link_libraries(trackloom_tests PRIVATE trackloom_core hfe_reader flux_writer
  trackloom_warnings
  gtest gtest_main)
# The stage fixture holds every whole-disk buffer at once, more than the
# 16 MiB that a module starts with; the exit status is main's, once the
# output is flushed.
target_link_options(trackloom_tests PRIVATE -sALLOW_MEMORY_GROWTH=1 -sEXIT_RUNTIME=1
  --pre-js ${PROJECT_SOURCE_DIR}/web/load_wasm_under_node.js)
set_property(TARGET trackloom_tests APPEND PROPERTY LINK_DEPENDS
  ${PROJECT_SOURCE_DIR}/web/load_wasm_under_node.js)
gtest_discover_tests(trackloom_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The page's driver short of memory, in a module whose memory stops growing
# at 64 MiB: room for the driver's buffers, which the tests take away.
add_executable(trackloom_memory_tests page_memory_test.cc)
target_link_libraries(trackloom_memory_tests PRIVATE trackloom_core
  trackloom_warnings gtest gtest_main)
target_link_options(trackloom_memory_tests PRIVATE -sALLOW_MEMORY_GROWTH=1
  -sMAXIMUM_MEMORY=64MB -sABORTING_MALLOC=0 -sEXIT_RUNTIME=1
  --pre-js ${PROJECT_SOURCE_DIR}/web/load_wasm_under_node.js)
set_property(TARGET trackloom_memory_tests APPEND PROPERTY LINK_DEPENDS
  ${PROJECT_SOURCE_DIR}/web/load_wasm_under_node.js)
gtest_discover_tests(trackloom_memory_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
