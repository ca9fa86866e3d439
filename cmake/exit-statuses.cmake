# The exit statuses of our programs, read from their one table in C++
# (host/ExitStatus.h, a row a line), for what is not C++: the Python
# package's CLI and the tests' manifest.
#
# velkarin_exit_statuses(<variable> [PROGRAM Tool|Bench|Python])
#   sets <variable> to a JSON object {"ok": 0, "failed": 1, ...} of the
#   statuses this system has, those of PROGRAM alone if given (every
#   program's without it). Configure runs again when the table changes.
function(velkarin_exit_statuses variable)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PROGRAM" "")
  set(table "${PROJECT_SOURCE_DIR}/host/ExitStatus.h")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}")
  # Each row's start, without the line's end: the rows end in a backslash,
  # which a CMake list would take for an escape.
  set(row_pattern
    "\n  X\\(([a-z_]+), ([0-9]+), ([A-Za-z| ]+), ([A-Za-z]+), ")
  file(READ "${table}" text)
  string(REGEX MATCHALL "${row_pattern}" rows "${text}")
  set(entries "")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "${row_pattern}" row "${row}")
    set(name "${CMAKE_MATCH_1}")
    set(number "${CMAKE_MATCH_2}")
    set(programs "${CMAKE_MATCH_3}")
    set(systems "${CMAKE_MATCH_4}")
    if(WIN32 AND systems STREQUAL "kPosix")
      continue()
    endif()
    if(DEFINED arg_PROGRAM AND NOT programs MATCHES "k${arg_PROGRAM}|kEvery")
      continue()
    endif()
    list(APPEND entries "\"${name}\": ${number}")
  endforeach()
  if(NOT entries)
    message(FATAL_ERROR "No exit status found in ${table}: its rows are "
      "X(name, number, programs, systems, meaning), each on a line of its own")
  endif()
  list(JOIN entries ", " entries)
  set(${variable} "{${entries}}" PARENT_SCOPE)
endfunction()
