# Checks a manual page as HTML: every row of a tagged list whole (groff's
# HTML writer can set a tag apart from its text, as it once did to the
# first DSK size), and the page the one for its readers. The page for
# Windows, the .zip's, has its WINDOWS section before DESCRIPTION, cmd's
# %ERRORLEVEL% and no POSIX shell; the others keep WINDOWS after EXAMPLES.
#
#   cmake -DHTML=page.html -DSYSTEM=windows|posix -P check_manual_html.cmake
#   cmake -DGROFF=groff -DSOURCE=page.1 -DSYSTEM=windows|posix -DSCRATCH=dir \
#     -P check_manual_html.cmake
#
# The second form renders SOURCE as cmake/packaging.cmake does for the .zip
# (with -rwindows=1 for Windows), in the folder SCRATCH, which it removes.
cmake_minimum_required(VERSION 3.25)

if(NOT SYSTEM MATCHES "^(windows|posix)$")
  message(FATAL_ERROR "SYSTEM must be windows or posix")
endif()
if(DEFINED SOURCE)
  set(register "")
  if(SYSTEM STREQUAL "windows")
    set(register "-rwindows=1")
  endif()
  # groff's HTML writer keeps its own temporary files in GROFF_TMPDIR.
  file(REMOVE_RECURSE "${SCRATCH}")
  file(MAKE_DIRECTORY "${SCRATCH}")
  set(ENV{GROFF_TMPDIR} "${SCRATCH}")
  execute_process(COMMAND "${GROFF}" -mandoc -Thtml ${register} "${SOURCE}"
    WORKING_DIRECTORY "${SCRATCH}" OUTPUT_VARIABLE html RESULT_VARIABLE status
    TIMEOUT 60)
  file(REMOVE_RECURSE "${SCRATCH}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "groff could not render ${SOURCE}: ${status}")
  endif()
  set(name "${SOURCE}")
else()
  file(READ "${HTML}" html)
  set(name "${HTML}")
endif()

set(faults "")

# A row whose tag cell is empty: its tag stands in a paragraph above it.
string(REGEX MATCH
  "<tr[^>]*>\n<td width=\"[0-9]+%\"></td>\n<td width=\"[0-9]+%\"></td>\n<td width=\"[0-9]+%\"></td>\n<td[^>]*>[^<]*<p[^>]*>([^<;]*)"
  torn "${html}")
if(torn)
  string(STRIP "${CMAKE_MATCH_1}" text)
  list(APPEND faults "a list row has lost its tag, the row of \"${text}\"")
endif()

string(FIND "${html}" "<h2>WINDOWS" windows_at)
string(FIND "${html}" "<h2>DESCRIPTION" description_at)
string(FIND "${html}" "<h2>EXAMPLES" examples_at)
if(windows_at EQUAL -1 OR description_at EQUAL -1 OR examples_at EQUAL -1)
  list(APPEND faults "a section is missing: WINDOWS, DESCRIPTION or EXAMPLES")
elseif(SYSTEM STREQUAL "windows" AND windows_at GREATER description_at)
  list(APPEND faults "the WINDOWS section comes after DESCRIPTION")
elseif(SYSTEM STREQUAL "posix" AND windows_at LESS examples_at)
  list(APPEND faults "the WINDOWS section comes before EXAMPLES")
endif()

if(SYSTEM STREQUAL "windows")
  if(NOT html MATCHES "%ERRORLEVEL%")
    list(APPEND faults "it never names %ERRORLEVEL%")
  endif()
  # The POSIX shell: its prompt, its exit status, its tools and its patterns
  # of both cases.
  foreach(posix "\n\\$ " ">\\$ " "\\$\\?" "ulimit" "chmod" "wc -c" "xargs" "\\$\\{" "\\[hH\\]")
    if(html MATCHES "${posix}")
      string(STRIP "${CMAKE_MATCH_0}" shown)
      list(APPEND faults "it shows the POSIX shell's \"${shown}\"")
    endif()
  endforeach()
endif()

if(faults)
  list(JOIN faults "\n  " faults)
  message(FATAL_ERROR "${name}, the manual page for ${SYSTEM}:\n  ${faults}")
endif()
message(STATUS "${name}: a manual page for ${SYSTEM}, every list row whole")
