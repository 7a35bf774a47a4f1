# The page itself, beside the module in this folder of the web build: the
# files of the page that a server serves (index.html, its style, script,
# worker and icon, with trackloom.js and trackloom.wasm), and trackloom.html,
# the offline page, which holds them all and the module with its code
# inlined (assemble_offline_page.mjs, run by the Node that the web build
# finds), for opening from disk. The release packages carry trackloom.html
# (cmake/packaging.cmake).
set(page_sources index.html page.css page.js worker.js favicon.svg)
set(page_files "")
foreach(file IN LISTS page_sources)
  configure_file(${file} ${file} COPYONLY)
  list(APPEND page_files ${CMAKE_CURRENT_BINARY_DIR}/${file})
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/trackloom.html
  COMMAND ${TRACKLOOM_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/assemble_offline_page.mjs
    index.html page.css page.js worker.js $<TARGET_FILE_NAME:trackloom-single> favicon.svg
    trackloom.html
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/assemble_offline_page.mjs ${page_files} trackloom-single
  COMMENT "Assembling the offline page trackloom.html")
add_custom_target(offline_page ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/trackloom.html)
