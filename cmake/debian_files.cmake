# Writes the Debian forms of the licence, the changelog and the manual page
# into OUT_DIR, for the .deb:
#   copyright       LICENSE in Debian's machine-readable copyright format
#   changelog.gz    CHANGELOG.md as a Debian changelog, gzip -9n
#   trackloom.1.gz  the manual page, gzip -9n
#   trackloom-read.1.gz  the reader's manual page, gzip -9n
#
#   cmake -DLICENSE=... -DCHANGELOG=... -DMANUAL=... -DREAD_MANUAL=... -DVERSION=...
#         -DMAINTAINER=... -DGZIP=... -DOUT_DIR=... -P debian_files.cmake
#
# The newest entry of CHANGELOG.md must be the version being packaged, so
# that a version is never shipped without its entry.
cmake_minimum_required(VERSION 3.25)

foreach(var LICENSE CHANGELOG MANUAL READ_MANUAL VERSION MAINTAINER GZIP OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debian_files.cmake: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${OUT_DIR}")

# Compresses SOURCE into DESTINATION as Debian asks: best compression, and
# neither the name nor the time of the file in the header.
function(gzip_best source destination)
  execute_process(COMMAND "${GZIP}" -9n -c "${source}"
    OUTPUT_FILE "${destination}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "debian_files.cmake: gzip of ${source} failed: ${result}")
  endif()
endfunction()

# copyright: the LICENSE starts with its title and its copyright line; the
# permission text after them becomes the body of the Expat licence (Debian's
# name for this MIT licence), one space in, "." for an empty line.
file(STRINGS "${LICENSE}" license_lines)
list(POP_FRONT license_lines title)
if(NOT title STREQUAL "MIT License")
  message(FATAL_ERROR "debian_files.cmake: ${LICENSE} is not the MIT licence any more; "
    "say which licence it is in the copyright file")
endif()
set(holder "")
set(body "")
foreach(line IN LISTS license_lines)
  if(holder STREQUAL "")
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
      set(holder "${CMAKE_MATCH_1}")
    endif()
  elseif(line STREQUAL "")
    string(APPEND body "\n .")
  else()
    string(APPEND body "\n ${line}")
  endif()
endforeach()
if(holder STREQUAL "")
  message(FATAL_ERROR "debian_files.cmake: no copyright line in ${LICENSE}")
endif()
string(REGEX REPLACE "^\n \\.\n" "\n" body "${body}")
file(WRITE "${OUT_DIR}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: trackloom\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat${body}\n")

# changelog.gz: every "## VERSION (YYYY-MM-DD)" heading opens an entry, and
# the lines under it move two columns right, a "- " item becoming "* ".
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(day_names Sun Mon Tue Wed Thu Fri Sat)
set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)

# The RFC 5322 date of an entry's trailer, at midnight UTC.
function(rfc5322_date iso_date out)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" _ "${iso_date}")
  math(EXPR year "${CMAKE_MATCH_1}")
  math(EXPR month "${CMAKE_MATCH_2}")
  math(EXPR day "${CMAKE_MATCH_3}")
  math(EXPR month_index "${month} - 1")
  list(GET month_names ${month_index} month_name)
  # Sakamoto's weekday rule, 0 for Sunday.
  list(GET month_offsets ${month_index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  list(GET day_names ${weekday} day_name)
  set(${out} "${day_name}, ${CMAKE_MATCH_3} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# A trailer must name its maintainer as "NAME <ADDRESS>". Until the package's
# contact has an address, the trailer has an empty one and invents none.
if(MAINTAINER MATCHES "<.*>$")
  set(trailer_contact "${MAINTAINER}")
else()
  set(trailer_contact "${MAINTAINER} <>")
endif()

file(STRINGS "${CHANGELOG}" changelog_lines)
set(debian_changelog "")
set(trailer "")
set(newest "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9-]+)\\)$")
    if(newest STREQUAL "")
      set(newest "${CMAKE_MATCH_1}")
    endif()
    set(entry_version "${CMAKE_MATCH_1}")
    rfc5322_date("${CMAKE_MATCH_2}" date)
    string(APPEND debian_changelog "${trailer}"
      "trackloom (${entry_version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${trailer_contact}  ${date}\n\n")
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "debian_files.cmake: ${CHANGELOG}: a version heading reads "
      "\"## VERSION (YYYY-MM-DD)\", not \"${line}\"")
  elseif(newest STREQUAL "" OR line STREQUAL "")
    # The title and the introduction before the first entry; blank lines.
  elseif(line MATCHES "^- (.*)$")
    string(APPEND debian_changelog "  * ${CMAKE_MATCH_1}\n")
  else()
    string(APPEND debian_changelog "  ${line}\n")
  endif()
endforeach()
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "debian_files.cmake: the newest entry of ${CHANGELOG} is "
    "\"${newest}\", not the version being packaged, ${VERSION}")
endif()
string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
file(WRITE "${OUT_DIR}/changelog" "${debian_changelog}${trailer}")
gzip_best("${OUT_DIR}/changelog" "${OUT_DIR}/changelog.gz")
file(REMOVE "${OUT_DIR}/changelog")

gzip_best("${MANUAL}" "${OUT_DIR}/trackloom.1.gz")
gzip_best("${READ_MANUAL}" "${OUT_DIR}/trackloom-read.1.gz")
